"""Writes a benchmark workbook of about N cells in rows of ten: numbers,
decimals with a number format, texts (a few distinct, so shared), dates,
booleans and a formula per row, with a bold header. Usage:
make_workbook.py OUT.xlsx N"""
import sys
from datetime import datetime, timedelta

from openpyxl import Workbook
from openpyxl.cell import WriteOnlyCell
from openpyxl.styles import Font

out, cells = sys.argv[1], int(sys.argv[2])
wb = Workbook(write_only=True)
ws = wb.create_sheet("Data")
header = []
for name in ["id", "amount", "price", "label", "city", "when", "flag", "ratio", "note", "total"]:
    cell = WriteOnlyCell(ws, value=name)
    cell.font = Font(bold=True)
    header.append(cell)
ws.append(header)
cities = ["Beijing", "Shanghai", "Shenzhen", "Hangzhou", "Chengdu"]
start = datetime(2024, 1, 1)
for r in range(2, cells // 10 + 1):
    ws.append([r, r * 3, r * 0.25, f"label {r % 1000}", cities[r % 5], start + timedelta(days=r % 3650),
               r % 2 == 0, r / 7.0, "note", f"=B{r}*C{r}"])
wb.save(out)
