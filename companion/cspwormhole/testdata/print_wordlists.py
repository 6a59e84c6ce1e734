#!/usr/bin/python3
# Prints the two word tables from the Debian packages they come from:
#   eff  the EFF large wordlist of diceware, dice column removed, 7776 lines
#   pgp  the 256 PGP word pairs of magic-wormhole, lower-cased,
#        one "byte even odd" line per byte value
# Output checked in as eff_words.txt and pgp_words.txt.
import sys

EFF = "/usr/lib/python3/dist-packages/diceware/wordlists/wordlist_en_eff.txt"

def eff():
    with open(EFF, encoding="utf-8") as f:
        for line in f:
            dice, word = line.rstrip("\n").split("\t")
            print(word)

def pgp():
    sys.path.insert(0, "/usr/lib/python3/dist-packages")
    from wormhole._wordlist import raw_words
    for k in sorted(raw_words, key=lambda h: int(h, 16)):
        even, odd = raw_words[k]
        print(int(k, 16), even.lower(), odd.lower())

{"eff": eff, "pgp": pgp}[sys.argv[1]]()
