"""Writes the recalculation benchmark's workbooks: a chain of 100,000
formulas (each adds one to the cell above) and a table of 100,000 value
cells summed by key with SUMIF. Usage: make_workbooks.py OUT_DIR"""
import sys

from openpyxl import Workbook

out = sys.argv[1]
wb = Workbook()
ws = wb.active
ws.title = "Chain"
ws.cell(1, 1, 1)
for r in range(2, 100_001):
    ws.cell(r, 1, "=A%d+1" % (r - 1))
wb.save(out + "/chain.xlsx")

wb = Workbook()
ws = wb.active
ws.title = "Table"
for r in range(1, 50_001):
    ws.cell(r, 1, "k%d" % (r % 100))
    ws.cell(r, 2, r % 977)
for r in range(1, 101):
    ws.cell(r, 4, "k%d" % (r - 1))
    ws.cell(r, 5, "=SUMIF($A$1:$A$50000,D%d,$B$1:$B$50000)" % r)
wb.save(out + "/sumif.xlsx")
