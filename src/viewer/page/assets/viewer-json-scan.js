// Finds a repeated key in any object of a JSON text, at every depth. JSON.parse
// keeps the last of two equal keys silently, so a server answer such as
// {"values":…,"values":…} would otherwise be read without complaint. The walk
// keeps its own stack: a deeply nested message cannot exhaust the call stack.

const WHITE_SPACE = new Set([' ', '\t', '\n', '\r']);
const SCALAR_END = new Set([' ', '\t', '\n', '\r', ',', ']', '}', ':', '[', '{', '"']);
const SIMPLE_ESCAPES = new Set(['"', '\\', '/', 'b', 'f', 'n', 'r', 't']);
const HEX4 = /^[0-9A-Fa-f]{4}$/;

class ScanFailure {
  constructor(message) {
    this.message = message;
  }
}

// null when the text is well-formed and no object repeats a key; otherwise
// the refusal text.
export function findRepeatedKey(text) {
  try {
    scan(text);
    return null;
  } catch (failure) {
    if (failure instanceof ScanFailure) return failure.message;
    throw failure;
  }
}

function scan(text) {
  const length = text.length;
  const stack = [];
  let at = 0;

  const skipSpace = () => {
    while (at < length && WHITE_SPACE.has(text[at])) at++;
  };
  const fail = (message) => {
    throw new ScanFailure(message);
  };
  // At an opening quote; leaves `at` after the closing one.
  const readString = () => {
    const start = at;
    let end = at + 1;
    for (;;) {
      if (end >= length) fail('JSON 字符串未闭合');
      const code = text.charCodeAt(end);
      if (code === 0x22) break;
      if (code === 0x5c) {
        const escape = text[end + 1];
        if (escape === undefined) fail('JSON 字符串未闭合');
        if (SIMPLE_ESCAPES.has(escape)) {
          end += 2;
        } else if (escape === 'u' && HEX4.test(text.slice(end + 2, end + 6))) {
          end += 6;
        } else {
          fail('JSON 字符串无效');
        }
        continue;
      }
      if (code < 0x20) fail('JSON 字符串无效');
      end++;
    }
    at = end + 1;
    return text.slice(start, at);
  };
  const readKey = (keys) => {
    skipSpace();
    if (text[at] !== '"') fail('JSON 对象键无效');
    const raw = readString();
    let key;
    try {
      key = JSON.parse(raw);
    } catch {
      fail('JSON 字符串无效');
    }
    if (keys.has(key)) fail('JSON 帧含重复字段');
    keys.add(key);
    skipSpace();
    if (text[at] !== ':') fail('JSON 对象缺少冒号');
    at++;
  };

  for (;;) {
    // A value starts here.
    skipSpace();
    if (at >= length) fail('JSON 帧格式无效');
    const first = text[at];
    if (first === '{') {
      at++;
      skipSpace();
      if (text[at] !== '}') {
        const keys = new Set();
        stack.push(keys);
        readKey(keys);
        continue;
      }
      at++;
    } else if (first === '[') {
      at++;
      skipSpace();
      if (text[at] !== ']') {
        stack.push(null);
        continue;
      }
      at++;
    } else if (first === '"') {
      readString();
    } else {
      const start = at;
      while (at < length && !SCALAR_END.has(text[at])) at++;
      if (at === start) fail('JSON 帧格式无效');
    }
    // A value ended: close the containers it completes.
    for (;;) {
      skipSpace();
      if (stack.length === 0) {
        if (at < length) fail('JSON 帧格式无效');
        return;
      }
      const keys = stack[stack.length - 1];
      const next = text[at];
      if (next === ',') {
        at++;
        if (keys) readKey(keys);
        break;
      }
      if (keys && next === '}') {
        stack.pop();
        at++;
        continue;
      }
      if (!keys && next === ']') {
        stack.pop();
        at++;
        continue;
      }
      fail(keys ? 'JSON 对象分隔符无效' : 'JSON 数组分隔符无效');
    }
  }
}
