// Strict checks of every server answer. A check either returns the answer in
// the shape the controller uses or throws a ViewerProtocolError whose text
// starts with the name of the offending object or member.

import { GRID_COLUMNS, GRID_ROWS } from './viewer-range.js';
import { ViewerProtocolError } from './viewer-errors.js';

const ERROR_CODES = new Set([
  'UNAUTHORIZED', 'WORKBOOK_NOT_FOUND', 'WORKBOOK_SESSION_NOT_READY', 'RUNTIME_NOT_READY',
  'INVALID_ARGUMENT', 'PAYLOAD_TOO_LARGE', 'INTERNAL_ERROR',
]);
const ALIGNMENTS = new Set(['left', 'center', 'right']);
const LARGEST_SIZE = 10000;

const refuse = (name, phrase) => {
  throw new ViewerProtocolError(`${name} ${phrase}`);
};

export const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

function checkObject(value, name, required, optional = []) {
  if (!isObject(value)) refuse(name, '必须是对象');
  for (const key of Object.keys(value)) {
    if (!required.includes(key) && !optional.includes(key)) refuse(name, `含未知字段 ${key}`);
  }
  for (const key of required) {
    if (!has(value, key)) refuse(name, `缺少字段 ${key}`);
  }
  return value;
}

function checkString(value, name) {
  if (typeof value !== 'string') refuse(name, '必须是字符串');
  return value;
}

function checkBoolean(value, name) {
  if (typeof value !== 'boolean') refuse(name, '必须是布尔值');
  return value;
}

function checkCount(value, name) {
  if (!Number.isSafeInteger(value) || value < 0) refuse(name, '必须是非负安全整数');
  return value;
}

function checkTrue(value, name) {
  if (value !== true) throw new ViewerProtocolError(`${name} 必须为 true`);
  return true;
}

function checkSize(value, name) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0 || value > LARGEST_SIZE) {
    refuse(name, '必须是有效尺寸');
  }
  return value;
}

const checkOptionalSize = (value, name) => (value === null ? null : checkSize(value, name));
// Null and absent optional members read as absent.
const optionalVersion = (object, key, name) =>
  object[key] === undefined || object[key] === null ? undefined : checkCount(object[key], `${name}.${key}`);

function checkList(value, name, nonEmpty) {
  if (!Array.isArray(value) || (nonEmpty && value.length === 0)) refuse(name, '必须是非空数组');
  return value;
}

function checkDimensions(value, name) {
  checkObject(value, name, ['columnWidths', 'rowHeights', 'defaultColumnWidth', 'baseColumnWidth', 'defaultRowHeight']);
  const widths = checkList(value.columnWidths, `${name}.columnWidths`, false);
  if (widths.length > GRID_COLUMNS) refuse(`${name}.columnWidths`, '尺寸范围超限');
  const columnWidths = widths.map((entry, index) => {
    const path = `${name}.columnWidths[${index}]`;
    checkObject(entry, path, ['startColumn', 'endColumn', 'width']);
    const startColumn = checkCount(entry.startColumn, `${path}.startColumn`);
    const endColumn = checkCount(entry.endColumn, `${path}.endColumn`);
    if (startColumn > endColumn || endColumn >= GRID_COLUMNS) refuse(path, '列范围超限');
    return { startColumn, endColumn, width: checkSize(entry.width, `${path}.width`) };
  });
  const heights = checkList(value.rowHeights, `${name}.rowHeights`, false);
  if (heights.length > GRID_ROWS) refuse(`${name}.rowHeights`, '尺寸范围超限');
  const rowHeights = heights.map((entry, index) => {
    const path = `${name}.rowHeights[${index}]`;
    checkObject(entry, path, ['row', 'height']);
    const row = checkCount(entry.row, `${path}.row`);
    if (row >= GRID_ROWS) refuse(path, '行范围超限');
    return { row, height: checkSize(entry.height, `${path}.height`) };
  });
  return {
    columnWidths,
    rowHeights,
    defaultColumnWidth: checkOptionalSize(value.defaultColumnWidth, `${name}.defaultColumnWidth`),
    baseColumnWidth: checkOptionalSize(value.baseColumnWidth, `${name}.baseColumnWidth`),
    defaultRowHeight: checkOptionalSize(value.defaultRowHeight, `${name}.defaultRowHeight`),
  };
}

function checkSheet(value, name) {
  checkObject(value, name, ['id', 'name', 'rowCount', 'columnCount'], ['dimensions']);
  const sheet = {
    id: checkString(value.id, `${name}.id`),
    name: checkString(value.name, `${name}.name`),
    rowCount: checkCount(value.rowCount, `${name}.rowCount`),
    columnCount: checkCount(value.columnCount, `${name}.columnCount`),
  };
  if (value.dimensions !== undefined && value.dimensions !== null) {
    sheet.dimensions = checkDimensions(value.dimensions, `${name}.dimensions`);
  }
  return sheet;
}

const checkSheets = (value, name) =>
  checkList(value, name, true).map((sheet, index) => checkSheet(sheet, `${name}[${index}]`));

export function checkAttach(value) {
  const name = 'attach result';
  checkObject(value, name, ['attached', 'loaded'], ['sheets', 'activeSheetId', 'contentVersion']);
  checkTrue(value.attached, `${name}.attached`);
  const result = { attached: true, loaded: checkBoolean(value.loaded, `${name}.loaded`) };
  if (value.sheets !== undefined && value.sheets !== null) result.sheets = checkSheets(value.sheets, `${name}.sheets`);
  if (value.activeSheetId !== undefined && value.activeSheetId !== null) {
    result.activeSheetId = checkString(value.activeSheetId, `${name}.activeSheetId`);
  }
  result.contentVersion = optionalVersion(value, 'contentVersion', name);
  return result;
}

export function checkDetach(value) {
  const name = 'detach result';
  checkObject(value, name, ['detached'], ['contentVersion']);
  checkTrue(value.detached, `${name}.detached`);
  return { detached: true, contentVersion: optionalVersion(value, 'contentVersion', name) };
}

export function checkReady(value) {
  const name = 'ready result';
  checkObject(value, name, ['ready', 'loaded'], ['contentVersion']);
  checkTrue(value.ready, `${name}.ready`);
  return {
    ready: true,
    loaded: checkBoolean(value.loaded, `${name}.loaded`),
    contentVersion: optionalVersion(value, 'contentVersion', name),
  };
}

export function checkWorkbookMetadata(value) {
  const name = 'workbook metadata';
  checkObject(value, name, ['workbookId', 'displayName', 'workbookVersion', 'contentVersion']);
  return {
    workbookId: checkString(value.workbookId, `${name}.workbookId`),
    displayName: checkString(value.displayName, `${name}.displayName`),
    workbookVersion: checkCount(value.workbookVersion, `${name}.workbookVersion`),
    contentVersion: checkCount(value.contentVersion, `${name}.contentVersion`),
  };
}

export function checkSheetsMetadata(value) {
  const name = 'sheets metadata';
  checkObject(value, name, ['sheets', 'contentVersion']);
  return {
    sheets: checkSheets(value.sheets, `${name}.sheets`),
    contentVersion: checkCount(value.contentVersion, `${name}.contentVersion`),
  };
}

// Only the members the grid draws survive; an empty style is no style.
export function reduceStyle(value, name) {
  if (value === null) return null;
  checkObject(value, name, [], ['bold', 'italic', 'horizontalAlign', 'backgroundColor', 'textColor']);
  const style = {};
  if (typeof value.bold === 'boolean') style.bold = value.bold;
  if (typeof value.italic === 'boolean') style.italic = value.italic;
  if (ALIGNMENTS.has(value.horizontalAlign)) style.horizontalAlign = value.horizontalAlign;
  for (const key of ['backgroundColor', 'textColor']) {
    if (typeof value[key] === 'string' && value[key] !== '') style[key] = value[key];
  }
  return Object.keys(style).length === 0 ? null : style;
}

function checkGrid(value, name) {
  if (!Array.isArray(value) || !value.every((row) => Array.isArray(row))) refuse(name, '必须是二维数组');
  return value;
}

const sameShape = (a, b) => a.length === b.length && a.every((row, index) => row.length === b[index].length);

export function checkReadRange(value) {
  const name = 'read_range result';
  checkObject(value, name, ['sheetId', 'range', 'values', 'displayTexts', 'styles', 'contentVersion']);
  const values = checkGrid(value.values, `${name}.values`);
  const displayTexts = checkGrid(value.displayTexts, `${name}.displayTexts`);
  const styles = checkGrid(value.styles, `${name}.styles`);
  if (!sameShape(values, displayTexts)) refuse(`${name}.values/displayTexts`, '矩阵尺寸不一致');
  if (!sameShape(values, styles)) refuse(`${name}.values/styles`, '矩阵尺寸不一致');
  if (!displayTexts.every((row) => row.every((text) => typeof text === 'string'))) {
    refuse(`${name}.displayTexts`, '只能包含字符串');
  }
  return {
    sheetId: checkString(value.sheetId, `${name}.sheetId`),
    range: checkString(value.range, `${name}.range`),
    values,
    displayTexts,
    styles: styles.map((row, r) => row.map((style, c) => reduceStyle(style, `${name}.styles[${r}][${c}]`))),
    contentVersion: checkCount(value.contentVersion, `${name}.contentVersion`),
  };
}

export function checkErrorObject(value) {
  const name = 'error';
  checkObject(value, name, ['errorCode', 'message', 'dataAffected', 'nextStep']);
  const errorCode = checkString(value.errorCode, `${name}.errorCode`);
  if (!ERROR_CODES.has(errorCode)) throw new ViewerProtocolError(`${name}.errorCode 不在冻结值域`);
  return {
    errorCode,
    message: checkString(value.message, `${name}.message`),
    dataAffected: checkBoolean(value.dataAffected, `${name}.dataAffected`),
    nextStep: checkString(value.nextStep, `${name}.nextStep`),
  };
}

export function checkChangeFrame(value) {
  const name = 'change frame';
  checkObject(value, name,
    ['type', 'app', 'resourceId', 'sheetId', 'operationId', 'kind', 'contentVersion', 'dirtyRanges']);
  if (value.type !== 'change' || value.app !== 'sheets') throw new ViewerProtocolError(`${name} 类型或 app 无效`);
  if (!Array.isArray(value.dirtyRanges) || !value.dirtyRanges.every((range) => typeof range === 'string')) {
    refuse(`${name}.dirtyRanges`, '只能包含字符串');
  }
  return {
    type: 'change',
    app: 'sheets',
    resourceId: checkString(value.resourceId, `${name}.resourceId`),
    sheetId: checkString(value.sheetId, `${name}.sheetId`),
    operationId: checkString(value.operationId, `${name}.operationId`),
    kind: checkString(value.kind, `${name}.kind`),
    contentVersion: checkCount(value.contentVersion, `${name}.contentVersion`),
    dirtyRanges: [...value.dirtyRanges],
  };
}
