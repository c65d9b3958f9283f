// A1 names, the page configuration and the grid's pixel sizes.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { readViewerConfig } from '../../page/assets/viewer-config.js';
import {
  characterWidthToPixels, defaultColumnWidthChars, gridLayout, indexAt, prefixOffsets,
} from '../../page/assets/viewer-layout.js';
import { clampRange, columnName, parseA1, rangeToA1 } from '../../page/assets/viewer-range.js';

test('A1 texts read as normalised ranges and are written back', () => {
  const cases = [
    ['A1', { startRow: 0, startCol: 0, endRow: 0, endCol: 0 }, 'A1'],
    ['C5:A1', { startRow: 0, startCol: 0, endRow: 4, endCol: 2 }, 'A1:C5'],
    ['B2:B2', { startRow: 1, startCol: 1, endRow: 1, endCol: 1 }, 'B2'],
    ['Z1000', { startRow: 999, startCol: 25, endRow: 999, endCol: 25 }, 'Z1000'],
    ['AA1', { startRow: 0, startCol: 26, endRow: 0, endCol: 26 }, 'AA1'],
  ];
  for (const [text, range, written] of cases) {
    assert.deepEqual(parseA1(text), range, text);
    assert.equal(rangeToA1(range), written, text);
  }
  for (const text of ['a1', 'A0', 'A01', 'A1:', 'A1:B', '1A', ' A1', 'A1:B2:C3', '']) {
    assert.equal(parseA1(text), null, text);
  }
  assert.deepEqual([0, 25, 26, 701, 702].map(columnName), ['A', 'Z', 'AA', 'ZZ', 'AAA']);
  assert.equal(rangeToA1(clampRange(parseA1('Y990:AC1200'))), 'Y990:Z1000');
});

test('the page starts only with exactly the expected configuration', () => {
  assert.deepEqual(readViewerConfig('{"transport":"websocket","wsPath":"ws","readOnly":true}'),
    { transport: 'websocket', wsPath: 'ws', readOnly: true });
  for (const text of [
    '{"transport":"websocket","wsPath":"ws","readOnly":false}',
    '{"transport":"websocket","wsPath":"../ws","readOnly":true}',
    '{"transport":"websocket","wsPath":"ws","readOnly":true,"debug":1}',
    '{"transport":"websocket","wsPath":"ws","readOnly":"true"}',
    '{"transport":"websocket","wsPath":"ws","readOnly":true,"readOnly":true}',
    '["websocket","ws",true]', 'null', '', undefined,
  ]) {
    assert.equal(readViewerConfig(text), null, String(text));
  }
});

test('column widths in characters and row heights in points become pixels', () => {
  for (const [characters, pixels] of [[0, 0], [1, 13], [8.43, 72], [8.625, 74], [12.5, 105], [255, 2045]]) {
    assert.equal(characterWidthToPixels(characters), pixels, String(characters));
  }
  const none = { columnWidths: [], rowHeights: [], defaultColumnWidth: null, baseColumnWidth: null,
    defaultRowHeight: null };
  assert.equal(defaultColumnWidthChars(none), 8.625);
  assert.equal(defaultColumnWidthChars({ ...none, baseColumnWidth: 10 }), 10.625);
  assert.equal(defaultColumnWidthChars({ ...none, defaultColumnWidth: 9.5, baseColumnWidth: 10 }), 9.5);

  const plain = gridLayout(undefined);
  assert.equal(plain.columns.length, 26);
  assert.equal(plain.rows.length, 1000);
  assert.ok(plain.columns.every((width) => width === 84) && plain.rows.every((height) => height === 28));

  const sized = gridLayout({ ...none, defaultRowHeight: 15,
    columnWidths: [{ startColumn: 1, endColumn: 2, width: 12.5 }, { startColumn: 25, endColumn: 25, width: 0 }],
    rowHeights: [{ row: 0, height: 30 }, { row: 999, height: 7.5 }] });
  assert.deepEqual(sized.columns.slice(0, 4), [74, 105, 105, 74]);
  assert.equal(sized.columns[25], 0);
  assert.deepEqual([sized.rows[0], sized.rows[1], sized.rows[999]], [40, 20, 10]);
  assert.equal(gridLayout(none).rows[5], 24);
});

test('positions map to the row or column under them', () => {
  const offsets = prefixOffsets([10, 0, 20, 5]);
  assert.deepEqual(offsets, [0, 10, 10, 30, 35]);
  const cases = [[-5, 0], [0, 0], [9.9, 0], [10, 2], [29, 2], [30, 3], [1000, 3]];
  for (const [position, index] of cases) assert.equal(indexAt(offsets, position), index, String(position));
});
