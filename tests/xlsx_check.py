#!/usr/bin/python3
"""Reads an exported workbook back with openpyxl and compares it with what the test expected.

    xlsx_check.py EXPECTATIONS.json

The JSON names the workbook ("file") and holds the expected texts, images and event rows; see
tests/export_test.cpp, which writes it. Dates in "rows" are either Unix seconds, broken down here
in the zone "tz" with Python's own zone data, or literal local readings "YYYY-MM-DD HH:MM:SS".
Prints every difference found and exits with 1 when there is any.
"""

import datetime
import json
import math
import re
import sys
import zipfile
import zoneinfo

import openpyxl
from openpyxl.utils import get_column_letter
from openpyxl.utils.datetime import to_excel

FILL = "FFFFCC00"
BLACK = "FF000000"
EMU_PER_PIXEL = 9525

problems = []


def check(condition, message):
    if not condition:
        problems.append(message)
    return condition


def same(actual, expected, what):
    return check(actual == expected, f"{what}: {actual!r}, expected {expected!r}")


def stored_width(width):
    """The column width the library stores for a width in characters (7-pixel digits, 5 px pad)."""
    digit, padding = 7, 5
    if width < 1:
        pixels = int(width * (digit + padding) + 0.5)
    else:
        pixels = int(width * digit + 0.5) + padding
    return int(pixels / digit * 256.0) / 256.0


def color(side_or_fill_color):
    return None if side_or_fill_color is None else side_or_fill_color.rgb


def check_fill(cell, name):
    fill = cell.fill
    same(fill.fill_type, "solid", f"{name} fill type")
    same(color(fill.fgColor), FILL, f"{name} fill colour")


def check_border(cell, name, left=None, right=None, top=None, bottom=None):
    border = cell.border
    for side_name, expected in (("left", left), ("right", right), ("top", top),
                                ("bottom", bottom)):
        side = getattr(border, side_name)
        same(side.style, expected, f"{name} {side_name} border")
        if expected:
            same(color(side.color), BLACK, f"{name} {side_name} border colour")


def check_plain(cell, name):
    """A cell written without a format: the workbook's default style."""
    same(cell.fill.fill_type, None, f"{name} fill")
    same(cell.font.b, False, f"{name} bold")
    same(cell.number_format, "General", f"{name} number format")


def raw_styles(path):
    """Style index of every cell as written; openpyxl drops the style of merged cells."""
    with zipfile.ZipFile(path) as archive:
        sheet = archive.read("xl/worksheets/sheet1.xml").decode()
    return {m.group(1): m.group(2) for m in re.finditer(r'<c r="([A-Z]+[0-9]+)"(?: s="([0-9]+)")?', sheet)}


def check_merged_formats(path):
    """A merged range is drawn with the format of every cell in it, not only the first."""
    styles = raw_styles(path)
    for anchor, others in (("B2", [f"{c}2" for c in "CDEFGHIJ"]),
                           ("B3", [f"{c}3" for c in "CDEFGHI"]),
                           ("B4", [f"{c}4" for c in "CDEFGHI"]),
                           ("J3", ["J4"]), ("I6", ["J6"])):
        for cell in others:
            same(styles.get(cell), styles.get(anchor), f"format of {cell} (merged with {anchor})")


def check_layout(ws, expect):
    same(ws.title, expect["title"], "worksheet title")
    same(sorted(str(r) for r in ws.merged_cells.ranges),
         sorted(["B2:J2", "B3:I3", "B4:I4", "J3:J4", "I6:J6"]), "merged ranges")

    for row, height in ((2, 61), (3, 194), (4, 22), (6, 21)):
        same(ws.row_dimensions[row].height, height, f"height of row {row}")
    widths = {"A": 3, "B": 4.5, "J": 16}
    widths.update({letter: 22 for letter in "CDEFGHI"})
    # openpyxl keeps a run of columns of one width under the run's first letter.
    stored = {}
    for dimension in ws.column_dimensions.values():
        if dimension.customWidth:
            for index in range(dimension.min, dimension.max + 1):
                stored[get_column_letter(index)] = dimension.width
    for letter, width in widths.items():
        same(stored.get(letter), stored_width(width), f"width of column {letter}")
    same(sorted(stored), sorted(widths), "columns with a width")

    # Band, info, notice and corner: one thick frame round B2:J4.
    band = ws["B2"]
    same(band.value, None, "B2")
    check_fill(band, "band")
    check_border(band, "band", left="thick", right="thick", top="thick")
    info = ws["B3"]
    same(info.value, expect["info"], "info text")
    check_fill(info, "info")
    check_border(info, "info", left="thick")
    same(info.alignment.horizontal, "left", "info horizontal alignment")
    same(info.alignment.vertical, "center", "info vertical alignment")
    same(info.alignment.wrap_text, True, "info text wrap")
    notice = ws["B4"]
    same(notice.value, expect["notice"], "notice line")
    check_fill(notice, "notice")
    check_border(notice, "notice", left="thick", bottom="thick")
    same(notice.alignment.vertical, "center", "notice vertical alignment")
    same(notice.alignment.horizontal, None, "notice horizontal alignment")
    same(notice.font.sz, 9, "notice font size")
    corner = ws["J3"]
    same(corner.value, " ", "J3")
    check_fill(corner, "corner")
    check_border(corner, "corner", right="thick", bottom="thick")

    for column, text in zip("BCDEFGHI", expect["header"]):
        cell = ws[f"{column}6"]
        same(cell.value, text, f"header {column}6")
    for column in "BCDEFGHI":
        cell = ws[f"{column}6"]
        name = f"header {column}6"
        same(cell.font.b, True, f"{name} bold")
        same(cell.font.name, "Cambria", f"{name} font")
        same(cell.font.sz, 16, f"{name} font size")
        check_fill(cell, name)
        check_border(cell, name, left="thin", right="thin", top="thin", bottom="thin")

    for row in (1, 5):
        for column in range(1, 11):
            same(ws.cell(row, column).value, None, f"{get_column_letter(column)}{row}")
    for row in range(1, ws.max_row + 1):
        same(ws.cell(row, 1).value, None, f"A{row}")


def expected_datetime(value, zone):
    if isinstance(value, str):
        return datetime.datetime.strptime(value, "%Y-%m-%d %H:%M:%S")
    moment = datetime.datetime.fromtimestamp(value, zone)
    return moment.replace(tzinfo=None)


def close(actual, expected):
    return isinstance(actual, (int, float)) and math.isclose(actual, expected, rel_tol=1e-12,
                                                             abs_tol=1e-12)


def check_rows(ws, expect):
    zone = zoneinfo.ZoneInfo(expect["tz"])
    rows = expect["rows"]
    date_format = expect["date_format"]
    formats = expect.get("formats", True)
    for index, (number, duration, start, end, pulses, dose, notes) in enumerate(rows):
        r = 7 + index
        cells = {c: ws[f"{c}{r}"] for c in "BCDEFGHIJ"}
        if len(problems) > 40:
            return
        same(cells["B"].value, number, f"B{r}")
        same(cells["C"].value, duration, f"C{r}")
        for c, moment in (("D", start), ("E", end)):
            wanted = expected_datetime(moment, zone)
            if formats:
                same(cells[c].value, wanted, f"{c}{r}")
            else:  # no date format: the spreadsheet's serial day number
                serial = to_excel(wanted)
                check(close(cells[c].value, serial) or
                      math.isclose(cells[c].value or 0, serial, abs_tol=1e-9),
                      f"{c}{r}: {cells[c].value!r}, expected {serial!r} ({wanted})")
        same(cells["F"].value, pulses, f"F{r}")
        rate = pulses / duration if duration else None
        if rate is None:
            same(cells["G"].value, None, f"G{r}")
        else:
            check(close(cells["G"].value, rate), f"G{r}: {cells['G'].value!r}, expected {rate!r}")
        if dose is None:
            same(cells["H"].value, None, f"H{r} (a dose rate that is not a number)")
        else:
            check(close(cells["H"].value, dose), f"H{r}: {cells['H'].value!r}, expected {dose!r}")
        same(cells["I"].value, notes, f"I{r}")
        same(cells["J"].value, None, f"J{r}")
        for c in "BCDEFGHIJ":
            same(cells[c].data_type, "s" if c == "I" and notes else
                 ("d" if c in "DE" and formats else "n"), f"type of {c}{r}")
        if formats:
            for c in "DE":
                same(cells[c].number_format, date_format, f"number format of {c}{r}")
                check(cells[c].is_date, f"{c}{r} is not shown as a date")
            for c in "GH":
                same(cells[c].number_format, "0.000", f"number format of {c}{r}")
            for c in "BCFI":
                check_plain(cells[c], f"{c}{r}")
            same(ws.row_dimensions[r].height, None, f"height of row {r}")

    last = 6 + len(rows)
    for offset, text in enumerate(expect.get("footer", [])):
        cell = ws[f"I{last + 1 + offset}"]
        same(cell.value, text, f"footer note {offset + 1} in {cell.coordinate}")
        check_plain(cell, cell.coordinate)
    if "footer" in expect:
        same(ws.max_row, last + len(expect["footer"]), "last row")
        for r in range(last + 1, ws.max_row + 1):
            for c in "BCDEFGHJ":
                same(ws[f"{c}{r}"].value, None, f"{c}{r} below the events")


def check_images(ws, path, expect):
    images = ws._images
    wanted = expect["images"]
    if not same(len(images), len(wanted), "number of images"):
        return
    with zipfile.ZipFile(path) as archive:
        media = [archive.read(n) for n in sorted(archive.namelist()) if n.startswith("xl/media/")]
    for image, want in zip(images, wanted):
        anchor = image.anchor
        name = want["name"]
        start = anchor._from
        column = openpyxl.utils.column_index_from_string(want["cell"][0]) - 1
        row = int(want["cell"][1:]) - 1
        same((start.col, start.row), (column, row), f"{name} anchor cell")
        same((start.colOff, start.rowOff), (want["dx"] * EMU_PER_PIXEL, want["dy"] * EMU_PER_PIXEL),
             f"{name} offset")
        with open(want["path"], "rb") as f:
            data = f.read()
        check(data in media, f"{name}: the embedded picture is not {want['path']}")
        from PIL import Image
        import io
        width, height = Image.open(io.BytesIO(data)).size
        ext = anchor.pic.spPr.xfrm.ext
        same((ext.width, ext.height),
             (round(width * 0.9 * EMU_PER_PIXEL), round(height * 1.0 * EMU_PER_PIXEL)),
             f"{name} size (scaled 0.9 wide, 1.0 high)")


def raw_values_are_numbers(path):
    """Spreadsheet programs reject a number cell whose text is not a number."""
    with zipfile.ZipFile(path) as archive:
        sheet = archive.read("xl/worksheets/sheet1.xml").decode()
    for bad in ("<v>NAN</v>", "<v>nan</v>", "<v>INF</v>", "<v>-INF</v>", "<v>inf</v>"):
        check(bad not in sheet, f"the sheet holds {bad}")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        expect = json.load(f)
    path = expect["file"]
    raw_values_are_numbers(path)
    try:
        wb = openpyxl.load_workbook(path)
    except Exception as error:  # a damaged file is the finding, not a crash of the check
        print(f"{path}: cannot be read: {error!r}")
        return 1
    same(len(wb.worksheets), 1, "number of worksheets")
    ws = wb.worksheets[0]
    if expect.get("layout", True):
        check_layout(ws, expect)
        check_merged_formats(path)
        check_images(ws, path, expect)
    check_rows(ws, expect)
    for problem in problems:
        print(f"{path}: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
