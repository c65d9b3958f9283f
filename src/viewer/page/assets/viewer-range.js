// Cell ranges of the viewer's fixed window: zero-based rows and columns,
// A1 names, clamping to the 1000 × 26 grid.

export const GRID_ROWS = 1000;
export const GRID_COLUMNS = 26;

const A1_PATTERN = /^([A-Z]+)([1-9]\d*)(?::([A-Z]+)([1-9]\d*))?$/;

export function columnName(index) {
  let name = '';
  for (let n = index + 1; n > 0; n = Math.floor((n - 1) / 26)) {
    name = String.fromCharCode(65 + ((n - 1) % 26)) + name;
  }
  return name;
}

export function cellName(row, column) {
  return `${columnName(column)}${row + 1}`;
}

function columnIndex(letters) {
  let index = 0;
  for (const letter of letters) index = index * 26 + (letter.charCodeAt(0) - 64);
  return index - 1;
}

export function normaliseRange(range) {
  return {
    startRow: Math.min(range.startRow, range.endRow),
    startCol: Math.min(range.startCol, range.endCol),
    endRow: Math.max(range.startRow, range.endRow),
    endCol: Math.max(range.startCol, range.endCol),
  };
}

const clampTo = (value, last) => Math.min(Math.max(value, 0), last);

export function clampRange(range) {
  const normal = normaliseRange(range);
  return {
    startRow: clampTo(normal.startRow, GRID_ROWS - 1),
    startCol: clampTo(normal.startCol, GRID_COLUMNS - 1),
    endRow: clampTo(normal.endRow, GRID_ROWS - 1),
    endCol: clampTo(normal.endCol, GRID_COLUMNS - 1),
  };
}

export function rangeToA1(range) {
  const first = cellName(range.startRow, range.startCol);
  const second = cellName(range.endRow, range.endCol);
  return first === second ? first : `${first}:${second}`;
}

// The normalised range of an A1 text, or null.
export function parseA1(text) {
  if (typeof text !== 'string') return null;
  const match = A1_PATTERN.exec(text);
  if (!match) return null;
  const startRow = Number(match[2]) - 1;
  const startCol = columnIndex(match[1]);
  if (match[3] === undefined) return { startRow, startCol, endRow: startRow, endCol: startCol };
  return normaliseRange({ startRow, startCol, endRow: Number(match[4]) - 1, endCol: columnIndex(match[3]) });
}

export function sameRange(a, b) {
  return a.startRow === b.startRow && a.startCol === b.startCol && a.endRow === b.endRow && a.endCol === b.endCol;
}
