#!/usr/bin/env python3
"""Reads XML files with the standard library's parser (independent of the
agent's codec) and prints, per file, "FILE name", then the root name and every leaf element with its text
as UTF-8 hex: "ROOT name" and "LEAF path<TAB>hex"."""
import sys
import xml.etree.ElementTree as ET


def walk(element, prefix):
    path = prefix + "/" + element.tag if prefix else element.tag
    children = list(element)
    if not children:
        print("LEAF " + path + "\t" + (element.text or "").encode("utf-8").hex())
    for child in children:
        walk(child, path)


def main():
    for name in sys.argv[1:]:
        print("FILE " + name)
        try:
            root = ET.parse(name).getroot()
        except ET.ParseError as error:
            print("ERROR " + str(error))
            continue
        print("ROOT " + root.tag)
        walk(root, "")
    return 0


if __name__ == "__main__":
    sys.exit(main())
