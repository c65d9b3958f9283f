// The reference side of the tokenizer benchmark: the npm tokenizers package
// encodes the same texts with the same file; prints tokens and seconds.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { Tokenizer } = require('tokenizers');
const [tokenizerPath, textsPath] = process.argv.slice(2);
const texts = JSON.parse(fs.readFileSync(textsPath, 'utf8'));
const tokenizer = Tokenizer.fromFile(tokenizerPath);
const batchSize = 256;
const started = process.hrtime.bigint();
let tokens = 0;
for (let i = 0; i < texts.length; i += batchSize) {
  for (const encoding of await tokenizer.encodeBatch(texts.slice(i, i + batchSize))) tokens += encoding.getLength();
}
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
console.log(JSON.stringify({ tokens, seconds }));
