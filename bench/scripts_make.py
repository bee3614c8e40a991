#!/usr/bin/python3
"""Writes the script benchmark's workbook: 18,000 lines over 3 sheets with file,
English, Spanish, tolerance and character columns, with openpyxl in write-only
mode (Debian's python3-openpyxl).

    bench/scripts_make.py OUT.xlsx [--rows 18000]
"""
import argparse
import random

import openpyxl

CHARACTERS = ["Hero", "Villain", "Guard", "Merchant", "Captain", "Oracle", "Smith", "Child",
              "Narrator", "Queen", "King", "Thief", "Priest", "Soldier", "Farmer", "Witch"]
TOLERANCES = ["3%", "5 %", "LIP", "WILD", "0,4 s", "12 fr", "10%", "OFF", "±2", "time-constrained"]
EN = ("the we are going to find you before night falls and then run back home with all "
      "of our friends this time it is not over yet because they still have the key").split()
ES = ("vamos a buscarte antes de que caiga la noche y luego volver a casa con todos "
      "nuestros amigos esta vez no ha terminado porque ellos aun tienen la llave").split()


def line(rng, words):
    n = rng.randint(6, 16)
    return " ".join(rng.choice(words) for _ in range(n)).capitalize() + rng.choice([".", "!", "?", "..."])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--rows", type=int, default=18000)
    a = ap.parse_args()
    rng = random.Random(7)
    wb = openpyxl.Workbook(write_only=True)
    per_sheet = a.rows // 3
    k = 0
    for s in range(3):
        ws = wb.create_sheet(f"Capitulo {s + 1}")
        ws.append(["File name", "English", "Español", "Tolerance", "Character"])
        for _ in range(per_sheet):
            ch = CHARACTERS[k % len(CHARACTERS)]
            name = f"VO_CH{s + 1:02d}_{ch.upper()}_{k:05d}.wav"
            ws.append([name, line(rng, EN), line(rng, ES), rng.choice(TOLERANCES), ch])
            k += 1
    wb.save(a.out)


if __name__ == "__main__":
    main()
