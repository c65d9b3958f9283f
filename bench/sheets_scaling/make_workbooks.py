"""Writes the workbooks of the scaling benchmark, formulas without results
as openpyxl stores them. Usage: make_workbooks.py KIND OUT.xlsx ROWS, KIND
one of:
  lookup  Data!A:B = (r, r % 89 + 1.5); Calc!A = exact VLOOKUP of a spread key
  mixed   10,000-row mix of 50,002 formulas: exact VLOOKUP, 50-cell SUM
          windows, INDIRECT and arithmetic, and two column totals
  edit    A = r % 1000 + 0.25, B = A*2, C = B + $E$1
  edit_values  the same with each formula's result in its place
  today   E1 = TODAY(), A = r % 1000 + 0.25, B = A + $E$1
  number  the same with a number in E1
  criteria_ne    Data!A = "t" & r % 100, B = r; Calc!A = COUNTIF(Data!A, "<>t" & r % 100)
  criteria_gt    the same data; Calc!A = COUNTIF(Data!B, ">" & r)
  criteria_wild  the same data; Calc!A = MATCH("t" & r % 100 & "*", Data!A, 0)
  status         A = a status ("done" every third row), B = COUNTIF($A$1:$A$ROWS, "<>done")"""
import sys

from openpyxl import Workbook

kind, out, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
wb = Workbook(write_only=True)
if kind == "lookup":
    data = wb.create_sheet("Data")
    for r in range(1, rows + 1):
        data.append([r, r % 89 + 1.5])
    calc = wb.create_sheet("Calc")
    for r in range(1, rows + 1):
        calc.append([f"=VLOOKUP({(r * 37) % rows + 1},Data!$A$1:$B${rows},2,FALSE)"])
elif kind == "mixed":
    calc = wb.create_sheet("Calc")
    data = wb.create_sheet("Data")
    for r in range(1, rows + 1):
        data.append([r, r % 89 + 1.5])
    for r in range(1, rows + 1):
        last = min(rows, r + 49)
        row = [f"=VLOOKUP({(r * 37) % rows + 1},Data!$A$1:$B${rows},2,FALSE)",
               f"=SUM(Data!B{r}:B{last})",
               f'=INDIRECT("Data!B"&{r})',
               f"=A{r}*2+B{r}",
               f"=C{r}-D{r}/3"]
        if r == 1:
            row += ["=SUM(A:A)", "=SUM(D:D)"]
        calc.append(row)
elif kind == "edit":
    ws = wb.create_sheet("Sheet1")
    for r in range(1, rows + 1):
        ws.append([r % 1000 + 0.25, f"=A{r}*2", f"=B{r}+$E$1"] + ([None, 1] if r == 1 else []))
elif kind == "edit_values":
    ws = wb.create_sheet("Sheet1")
    for r in range(1, rows + 1):
        a = r % 1000 + 0.25
        ws.append([a, a * 2, a * 2 + 1] + ([None, 1] if r == 1 else []))
elif kind in ("today", "number"):
    ws = wb.create_sheet("Sheet1")
    for r in range(1, rows + 1):
        first = ([None, None, "=TODAY()" if kind == "today" else 46000] if r == 1 else [])
        ws.append([r % 1000 + 0.25, f"=A{r}+$E$1"] + first)
elif kind.startswith("criteria_"):
    data = wb.create_sheet("Data")
    for r in range(1, rows + 1):
        data.append([f"t{r % 100}", r])
    calc = wb.create_sheet("Calc")
    for r in range(1, rows + 1):
        if kind == "criteria_ne":
            formula = f'=COUNTIF(Data!$A$1:$A${rows},"<>t{r % 100}")'
        elif kind == "criteria_gt":
            formula = f'=COUNTIF(Data!$B$1:$B${rows},">{r}")'
        else:
            formula = f'=MATCH("t{r % 100}*",Data!$A$1:$A${rows},0)'
        calc.append([formula])
elif kind == "status":
    ws = wb.create_sheet("Sheet1")
    for r in range(1, rows + 1):
        ws.append(["done" if r % 3 == 0 else ("open" if r % 3 == 1 else "waiting"),
                   f'=COUNTIF($A$1:$A${rows},"<>done")'])
else:
    sys.exit("unknown kind " + kind)
wb.save(out)
