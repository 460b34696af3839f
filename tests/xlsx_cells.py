#!/usr/bin/python3
"""Prints every non-empty cell of a workbook, one "sheet!A1=value" line each, so that two
workbooks can be compared cell by cell.

    xlsx_cells.py WORKBOOK.xlsx
"""

import sys

import openpyxl

book = openpyxl.load_workbook(sys.argv[1])
for sheet in book.worksheets:
    for row in sheet.iter_rows():
        for cell in row:
            if cell.value is not None:
                print(f"{sheet.title}!{cell.coordinate}={cell.value!r}")
