// Draws the controller's snapshot: heading, status line, sheet tabs and a
// grid that creates elements only for the cells in view (plus a margin) of
// its fixed 1000 × 26 window, and reports that window back as the range to
// read.

import { HEADER_SIZE_PX, gridLayout, indexAt, prefixOffsets } from './viewer-layout.js';
import { GRID_COLUMNS, GRID_ROWS, cellName, columnName, normaliseRange } from './viewer-range.js';

const OVERSCAN = 3;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function statusText(snapshot) {
  switch (snapshot.phase) {
    case 'loading': return '正在安全读取工作簿';
    case 'reconnecting': return `正在重新连接（${snapshot.reconnectAttempt}/8）`;
    case 'limited': return '只读连接正常 · 显示范围受限';
    default: return '只读连接正常';
  }
}

// The text a cell shows: the workbook's formatted text, else its raw value.
function shownText(cell) {
  if (!cell) return '';
  if (cell.display !== '') return cell.display;
  if (cell.value === null || cell.value === undefined) return '';
  return typeof cell.value === 'object' ? JSON.stringify(cell.value) : String(cell.value);
}

export function renderConfigError(root) {
  const box = element('section', 'terminal');
  box.append(element('h2', '', '无法启动只读查看器'), element('p', '', '页面配置无效。此查看器未修改工作簿数据。'),
    element('p', '', '请调用 MCP 打开工具重新获取链接。'));
  root.replaceChildren(box);
}

export class ViewerView {
  constructor(root, controller) {
    this.controller = controller;
    this.layoutFor = null;
    this.frame = 0;
    this.build(root);
    controller.subscribe((snapshot) => this.render(snapshot));
    this.render(controller.getSnapshot());
  }

  build(root) {
    const shell = element('div', 'viewer');
    const header = element('header', 'viewer-header');
    const titles = element('div', 'titles');
    titles.append(element('div', 'eyebrow', 'Browser Sheets Viewer'));
    this.heading = element('h1', 'workbook-name');
    titles.append(this.heading);
    this.status = element('div', 'status');
    this.status.setAttribute('role', 'status');
    header.append(titles, this.status);
    this.notice = element('div', 'notice', '当前仅显示前 1000 行 × 26 列；范围外数据可通过 MCP 分段读取');
    this.spinner = element('div', 'spinner');
    this.spinner.append(element('span', 'spinner-wheel'), element('span', '', '正在连接同一工作簿的只读会话…'));
    this.scroller = element('div', 'grid-scroll');
    this.canvas = element('div', 'grid-canvas');
    this.scroller.append(this.canvas);
    this.scroller.addEventListener('scroll', () => this.schedule());
    this.canvas.addEventListener('mousedown', (event) => this.pick(event));
    this.tabs = element('nav', 'sheet-tabs');
    this.terminal = element('section', 'terminal');
    shell.append(header, this.notice, this.spinner, this.scroller, this.tabs, this.terminal);
    root.replaceChildren(shell);
    if (typeof ResizeObserver === 'function') new ResizeObserver(() => this.schedule()).observe(this.scroller);
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.drawGrid(this.controller.getSnapshot());
    });
  }

  render(snapshot) {
    this.heading.textContent = snapshot.workbookName;
    this.status.textContent = statusText(snapshot);
    this.status.dataset.phase = snapshot.phase;
    this.notice.hidden = snapshot.phase !== 'limited';
    const terminal = snapshot.phase === 'terminal';
    this.spinner.hidden = terminal || snapshot.sheets.length > 0;
    this.scroller.hidden = terminal || snapshot.sheets.length === 0;
    this.tabs.hidden = terminal;
    // The terminal page speaks for itself; "connection fine" would contradict it.
    this.status.hidden = terminal;
    this.terminal.hidden = !terminal;
    if (terminal) {
      this.terminal.dataset.kind = snapshot.terminal.kind;
      this.terminal.replaceChildren(element('h2', '', snapshot.terminal.title),
        element('p', 'detail', snapshot.terminal.detail), element('p', 'next-step', snapshot.terminal.nextStep));
      return;
    }
    this.renderTabs(snapshot);
    this.drawGrid(snapshot);
  }

  renderTabs(snapshot) {
    const disabled = snapshot.phase === 'loading' || snapshot.phase === 'reconnecting';
    this.tabs.replaceChildren(...snapshot.sheets.map((sheet) => {
      const tab = element('button', 'sheet-tab', sheet.name);
      tab.type = 'button';
      tab.disabled = disabled;
      tab.dataset.sheetId = sheet.id;
      if (sheet.id === snapshot.selectedSheetId) tab.setAttribute('aria-selected', 'true');
      if (this.controller.isStale(sheet.id)) tab.classList.add('stale');
      tab.addEventListener('click', () => this.controller.selectSheet(sheet.id));
      return tab;
    }));
  }

  // Column and row offsets of the shown sheet, recomputed when it changes.
  layout(snapshot) {
    const sheet = snapshot.sheets.find((one) => one.id === snapshot.selectedSheetId);
    if (this.layoutFor !== sheet) {
      this.layoutFor = sheet;
      const sizes = gridLayout(sheet?.dimensions);
      this.columnOffsets = prefixOffsets(sizes.columns);
      this.rowOffsets = prefixOffsets(sizes.rows);
    }
    return { columns: this.columnOffsets, rows: this.rowOffsets };
  }

  drawGrid(snapshot) {
    if (this.scroller.hidden) return;
    const { columns, rows } = this.layout(snapshot);
    const width = HEADER_SIZE_PX + columns[GRID_COLUMNS];
    const height = HEADER_SIZE_PX + rows[GRID_ROWS];
    this.canvas.style.width = `${width}px`;
    this.canvas.style.height = `${height}px`;
    const left = this.scroller.scrollLeft;
    const top = this.scroller.scrollTop;
    const viewWidth = this.scroller.clientWidth || 800;
    const viewHeight = this.scroller.clientHeight || 600;
    const firstCol = Math.max(0, indexAt(columns, left) - OVERSCAN);
    const lastCol = Math.min(GRID_COLUMNS - 1, indexAt(columns, left + viewWidth - HEADER_SIZE_PX) + OVERSCAN);
    const firstRow = Math.max(0, indexAt(rows, top) - OVERSCAN);
    const lastRow = Math.min(GRID_ROWS - 1, indexAt(rows, top + viewHeight - HEADER_SIZE_PX) + OVERSCAN);

    const selection = normaliseRange(snapshot.selection);
    const nodes = [];
    for (let row = firstRow; row <= lastRow; row++) {
      for (let column = firstCol; column <= lastCol; column++) {
        nodes.push(this.cellNode(snapshot, row, column, columns, rows, selection));
      }
    }
    for (let column = firstCol; column <= lastCol; column++) {
      const head = element('div', 'column-header', columnName(column));
      this.place(head, HEADER_SIZE_PX + columns[column], top, columns[column + 1] - columns[column], HEADER_SIZE_PX);
      nodes.push(head);
    }
    for (let row = firstRow; row <= lastRow; row++) {
      const head = element('div', 'row-header', String(row + 1));
      this.place(head, left, HEADER_SIZE_PX + rows[row], HEADER_SIZE_PX, rows[row + 1] - rows[row]);
      nodes.push(head);
    }
    const corner = element('div', 'corner-header');
    this.place(corner, left, top, HEADER_SIZE_PX, HEADER_SIZE_PX);
    nodes.push(corner);
    this.canvas.replaceChildren(...nodes);
    this.controller.setVisibleRange({ startRow: firstRow, startCol: firstCol, endRow: lastRow, endCol: lastCol });
  }

  cellNode(snapshot, row, column, columns, rows, selection) {
    const cell = snapshot.cells.get(cellName(row, column));
    const node = element('div', 'cell', shownText(cell));
    node.dataset.cell = cellName(row, column);
    this.place(node, HEADER_SIZE_PX + columns[column], HEADER_SIZE_PX + rows[row],
      columns[column + 1] - columns[column], rows[row + 1] - rows[row]);
    const style = cell?.style;
    if (style?.bold) node.style.fontWeight = '700';
    if (style?.italic) node.style.fontStyle = 'italic';
    if (style?.backgroundColor) node.style.backgroundColor = style.backgroundColor;
    if (style?.textColor) node.style.color = style.textColor;
    if (style?.horizontalAlign) node.style.textAlign = style.horizontalAlign;
    else if (typeof cell?.value === 'number') node.style.textAlign = 'right';
    if (row >= selection.startRow && row <= selection.endRow && column >= selection.startCol
        && column <= selection.endCol) {
      node.classList.add('selected');
    }
    if (row === snapshot.active.startRow && column === snapshot.active.startCol) node.classList.add('active');
    return node;
  }

  place(node, left, top, width, height) {
    node.style.left = `${left}px`;
    node.style.top = `${top}px`;
    node.style.width = `${width}px`;
    node.style.height = `${height}px`;
    // One line of text, centred in the cell above its bottom border.
    node.style.lineHeight = `${Math.max(height - 1, 0)}px`;
  }

  pick(event) {
    const target = event.target.closest('.cell');
    if (!target) return;
    const { columns, rows } = this.layout(this.controller.getSnapshot());
    const bounds = this.canvas.getBoundingClientRect();
    const row = indexAt(rows, event.clientY - bounds.top - HEADER_SIZE_PX);
    const column = indexAt(columns, event.clientX - bounds.left - HEADER_SIZE_PX);
    this.controller.selectCell(row, column, event.shiftKey);
  }
}
