#pragma once
// Ordinary office files holding large uncompressed pictures, as people make
// them: python-docx documents and an openpyxl workbook with 2000 x 1500 BMP
// and TIFF pictures (9 MB each). A picture of a few shapes on white, like a
// screenshot or a diagram, deflates about 800-fold; one crossed by many
// lines about 100-fold. Made by Debian's /usr/bin/python3 (python-docx,
// openpyxl, PIL) into a folder the caller owns.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace ombrix::test_support {

inline constexpr std::string_view kPicturePackagesScript = R"PY(
import io, sys, zipfile
from PIL import Image, ImageDraw
import docx
from docx.shared import Inches
import openpyxl
from openpyxl.drawing.image import Image as SheetImage

out = sys.argv[1]

def picture(fmt, seed, busy):
    im = Image.new('RGB', (2000, 1500), 'white')
    d = ImageDraw.Draw(im)
    if busy:
        for x in range(0, 2000, 50):
            d.line([(x, 0), (2000 - x, 1500)], fill=((x + seed) % 256, 80, 160), width=3)
    d.rectangle([100 + seed * 10, 100, 600, 400], fill=(200, 30, 30))
    d.text((700, 700), 'Quarterly figures %d' % seed, fill='black')
    b = io.BytesIO()
    im.save(b, fmt)
    return b.getvalue()

def document(name, pictures):
    d = docx.Document()
    d.add_paragraph('Pictures follow.')
    for seed, (fmt, busy) in enumerate(pictures):
        d.add_picture(io.BytesIO(picture(fmt, seed, busy)), width=Inches(5))
    d.add_paragraph('After the pictures.')
    d.save(out + '/' + name)

document('one-bmp.docx', [('BMP', False)])
document('three-bmp.docx', [('BMP', True), ('BMP', False), ('BMP', True)])
document('tiff.docx', [('TIFF', False)])

# openpyxl names its pictures by format but re-encodes them as PNG; the
# BMP bytes are put back, as Excel keeps a BMP it is given.
wb = openpyxl.Workbook()
ws = wb.active
ws['A1'] = 'Figures'
ws['A2'] = 42
for seed, (cell, busy) in enumerate([('B4', False), ('B40', True)]):
    image = SheetImage(io.BytesIO(picture('BMP', seed, busy)))
    image.format = 'bmp'
    ws.add_image(image, cell)
wb.save(out + '/made.xlsx')
bmps = [picture('BMP', 0, False), picture('BMP', 1, True)]
with zipfile.ZipFile(out + '/made.xlsx') as source, \
     zipfile.ZipFile(out + '/bmp.xlsx', 'w', zipfile.ZIP_DEFLATED) as target:
    for info in source.infolist():
        data = source.read(info.filename)
        if info.filename == 'xl/media/image1.bmp': data = bmps[0]
        if info.filename == 'xl/media/image2.bmp': data = bmps[1]
        target.writestr(info.filename, data)
)PY";

// Writes one-bmp.docx, three-bmp.docx, tiff.docx and bmp.xlsx into
// `folder`. Throws when the interpreter or one of its modules fails.
inline void write_picture_packages(const std::filesystem::path& folder) {
  const std::filesystem::path script = folder / "make_picture_packages.py";
  {
    std::ofstream out(script);
    out << kPicturePackagesScript;
  }
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + folder.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start /usr/bin/python3");
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("the picture packages could not be made: " + output);
}

}  // namespace ombrix::test_support
