// Checks that ajv, an independent JSON Schema implementation, gives every
// case of validity_cases.json the verdict the table records; the C++
// validator's tests hold it to the same table.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import Ajv2020 from "ajv/dist/2020.js";

const here = dirname(fileURLToPath(import.meta.url));
const table = JSON.parse(readFileSync(join(here, "validity_cases.json"), "utf8"));

// ["@repeat", text, count, ...] spells a long string without storing it.
function expand(value) {
  if (Array.isArray(value)) {
    if (value[0] === "@repeat") {
      let text = "";
      for (let i = 1; i < value.length; i += 2) text += value[i].repeat(value[i + 1]);
      return text;
    }
    return value.map(expand);
  }
  if (value && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, expand(v)]));
  }
  return value;
}

let failures = 0;
let checked = 0;
for (const group of table) {
  const schema = group.schemaFile ? JSON.parse(readFileSync(join(here, group.schemaFile), "utf8")) : group.schema;
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  const validate = ajv.compile(schema);
  group.cases.forEach((c, index) => {
    checked += 1;
    const verdict = validate(expand(c.value));
    if (verdict !== c.valid) {
      failures += 1;
      console.error(`${group.name} case ${index}: ajv says ${verdict}, table says ${c.valid}`);
    }
  });
}
console.log(`${checked} cases checked, ${failures} disagreements`);
process.exit(failures === 0 ? 0 : 1);
