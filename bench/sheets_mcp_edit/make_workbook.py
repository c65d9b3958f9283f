"""Writes the workbook of the MCP edit benchmark straight as package parts
(openpyxl takes minutes for a million rows): one sheet of ROWS rows with
A = r % 1000 + 0.25, B = a text, C = A*2 without a stored result, so the
edited cell A1 has one dependent. B is an inline text, or with
--shared-strings an item of a shared-strings part of ROWS distinct texts, as
the office tools and openpyxl write texts.
Usage: make_workbook.py OUT.xlsx ROWS [--shared-strings]"""
import sys
import zipfile

out, rows = sys.argv[1], int(sys.argv[2])
shared = "--shared-strings" in sys.argv[3:]

CONTENT_TYPES = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/></Types>"""
ROOT_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>"""
WORKBOOK = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>"""
WORKBOOK_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>"""
STYLES = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts><fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs></styleSheet>"""

SHARED_TYPE = ('<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
               'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
SHARED_REL = ('<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
              'relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>')
if shared:
    CONTENT_TYPES = CONTENT_TYPES.replace("</Types>", SHARED_TYPE)
    WORKBOOK_RELS = WORKBOOK_RELS.replace("</Relationships>", SHARED_REL)


def text_cell(r):
    if shared:
        return '<c r="B%d" t="s"><v>%d</v></c>' % (r, r - 1)
    return '<c r="B%d" t="inlineStr"><is><t>item %d</t></is></c>' % (r, r)


with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as package:
    package.writestr("[Content_Types].xml", CONTENT_TYPES)
    package.writestr("_rels/.rels", ROOT_RELS)
    package.writestr("xl/workbook.xml", WORKBOOK)
    package.writestr("xl/_rels/workbook.xml.rels", WORKBOOK_RELS)
    package.writestr("xl/styles.xml", STYLES)
    if shared:
        with package.open("xl/sharedStrings.xml", "w", force_zip64=True) as strings:
            strings.write(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                          b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                          b'count="%d" uniqueCount="%d">' % (rows, rows))
            for first in range(1, rows + 1, 10000):
                last = min(rows, first + 9999)
                strings.write("".join("<si><t>item %d</t></si>" % r for r in range(first, last + 1)).encode())
            strings.write(b"</sst>")
    with package.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as sheet:
        sheet.write(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                    b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
                    b'<dimension ref="A1:C%d"/><sheetData>' % rows)
        batch = []
        for r in range(1, rows + 1):
            batch.append('<row r="%d"><c r="A%d"><v>%s</v></c>%s<c r="C%d"><f>A%d*2</f></c></row>'
                         % (r, r, r % 1000 + 0.25, text_cell(r), r, r))
            if len(batch) == 10000:
                sheet.write("".join(batch).encode())
                batch = []
        sheet.write("".join(batch).encode())
        sheet.write(b"</sheetData></worksheet>")
