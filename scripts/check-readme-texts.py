#!/usr/bin/env python3
"""Fails when the README's administrator part quotes a text the programs do not show.

    scripts/check-readme-texts.py [ROOT]   (CTest runs it as readme_texts)

Every "quoted" text of the section "## Your own relay" must be a label, message or choice of
the programs as written in their sources or the language file; a quote with " ... " names the
text's start and end. Mnemonic marks (&) and line breaks of the sources do not count.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
readme = (root / "README.md").read_text(encoding="utf-8")
match = re.search(r"^## Your own relay\n(.*?)(?=^## )", readme, re.S | re.M)
if not match:
    sys.exit("check-readme-texts: README.md has no section '## Your own relay'")
section = match.group(1)
# Code spans hold commands and file names, not the programs' texts.
quotes = re.findall(r'"([^"`]+)"', re.sub(r"`[^`]*`", "", section))
if not quotes:
    sys.exit("check-readme-texts: no quoted texts in the section")


def literals(text):
    # Adjacent C++ literals make one text; escaped line breaks read as the blank a reader sees.
    text = re.sub(r'"\s*\n\s*"', "", text)
    return re.findall(r'"((?:[^"\\\n]|\\.)*)"', text)


texts = []
for folder in ("config", "config/kit", "foundation", "platform", "service"):
    for path in sorted((root / folder).glob("*.cpp")):
        texts += literals(path.read_text(encoding="utf-8"))
for line in (root / "foundation/zorvan.language").read_text(encoding="utf-8").splitlines():
    if "=" in line:
        texts.append(line.split("=", 1)[1])
shown = []
for text in texts:
    text = text.replace("\\r\\n", " ").replace("\\n", " ").replace("&", "")
    shown.append(re.sub(r"\s+", " ", text).strip())
whole = set(shown)
corpus = "\n".join(shown)


def in_text(part):
    return re.search(r"(?<!\w)" + re.escape(part) + r"(?!\w)", corpus) is not None


def found(quote):
    # A short quote (a button, a choice, a label without its colon) is a whole text; a longer
    # one may be part of a message.
    parts = [part.strip() for part in quote.split(" ... ")]
    return all(part in whole or part + ":" in whole or (len(part) >= 12 and in_text(part)) for part in parts)


missing = []
for quote in quotes:
    quote = re.sub(r"\s+", " ", quote).strip()
    # The status line is " Dienst: " and the state's text, joined by the window.
    if quote.startswith("Dienst: ") and "Dienst:" in whole and found(quote[len("Dienst: "):]):
        continue
    if not found(quote):
        if quote not in missing:
            missing.append(quote)
if missing:
    print("README.md, '## Your own relay', quotes texts the programs do not have:")
    for quote in missing:
        print(f'  "{quote}"')
    sys.exit(1)
print(f"check-readme-texts: {len(quotes)} quoted texts found in the programs")
