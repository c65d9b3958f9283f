// Pixel sizes of the grid's columns and rows from a sheet's dimensions, the
// way the desktop spreadsheet turns character widths and point heights into
// screen pixels.

import { GRID_COLUMNS, GRID_ROWS } from './viewer-range.js';

export const HEADER_SIZE_PX = 28;
const PLAIN_COLUMN_PX = 84;
const PLAIN_ROW_PX = 28;
const DEFAULT_ROW_PX = 24;
const DEFAULT_BASE_WIDTH = 8;

// A width in characters of the default font (8 pixels per character plus
// 5 pixels of padding), as pixels.
export function characterWidthToPixels(width) {
  if (width === 0) return 0;
  return Math.floor(((256 * width + Math.floor(128 / 8)) / 256) * 8) + 5;
}

export function defaultColumnWidthChars(dimensions) {
  if (dimensions.defaultColumnWidth !== null && dimensions.defaultColumnWidth !== undefined) {
    return dimensions.defaultColumnWidth;
  }
  const base = dimensions.baseColumnWidth ?? DEFAULT_BASE_WIDTH;
  return Math.trunc(((base * 8 + 5) / 8) * 256) / 256;
}

export const pointsToPixels = (points) => (points * 96) / 72;

// {columns: 26 widths, rows: 1000 heights}, in pixels.
export function gridLayout(dimensions) {
  if (!dimensions) {
    return { columns: new Array(GRID_COLUMNS).fill(PLAIN_COLUMN_PX), rows: new Array(GRID_ROWS).fill(PLAIN_ROW_PX) };
  }
  const columns = new Array(GRID_COLUMNS).fill(characterWidthToPixels(defaultColumnWidthChars(dimensions)));
  for (const run of dimensions.columnWidths) {
    for (let column = run.startColumn; column <= run.endColumn; column++) {
      columns[column] = characterWidthToPixels(run.width);
    }
  }
  const defaultRow = dimensions.defaultRowHeight === null || dimensions.defaultRowHeight === undefined
    ? DEFAULT_ROW_PX : pointsToPixels(dimensions.defaultRowHeight);
  const rows = new Array(GRID_ROWS).fill(defaultRow);
  for (const entry of dimensions.rowHeights) rows[entry.row] = pointsToPixels(entry.height);
  return { columns, rows };
}

// offsets[i] is where item i starts; offsets[n] is the total.
export function prefixOffsets(sizes) {
  const offsets = new Array(sizes.length + 1);
  offsets[0] = 0;
  for (let i = 0; i < sizes.length; i++) offsets[i + 1] = offsets[i] + sizes[i];
  return offsets;
}

// The item under a position: the last i with offsets[i] <= position, within
// 0 … count − 1.
export function indexAt(offsets, position) {
  let low = 0;
  let high = offsets.length - 2;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (offsets[middle] <= position) low = middle;
    else high = middle - 1;
  }
  return low;
}
