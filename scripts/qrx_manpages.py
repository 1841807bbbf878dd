#!/usr/bin/env python3
"""Man pages and bash completion of the qrx tool, made from the tool's own help text, so that the
three cannot say different things: qrx.1 from `qrx --help`, qrx-COMMAND.1 from `qrx COMMAND --help`
for every command that help lists, and the completion from the same commands, options and choices.

Usage: qrx_manpages.py QRX OUTDIR   (writes OUTDIR/*.1 and OUTDIR/qrx.bash)

The help text is read as blocks separated by blank lines: the "usage:" lines are the synopsis,
blocks of unindented lines are paragraphs, blocks of indented lines are lists of terms (an option,
an address) with their descriptions, a description going on in lines indented further."""
import os
import re
import subprocess
import sys


def help_text(qrx, *args):
    done = subprocess.run([qrx, *args, "--help"], capture_output=True, text=True, check=True)
    return done.stdout


def blocks(text):
    """Blank-line separated blocks of lines."""
    out, block = [], []
    for line in text.rstrip("\n").split("\n"):
        if line.strip():
            block.append(line.rstrip())
        elif block:
            out.append(block)
            block = []
    if block:
        out.append(block)
    return out


def list_items(block):
    """(term, [description lines]) of an indented block: a line indented by its block's least
    indentation starts an item; its description follows two or more spaces, or the lines after it."""
    indent = min(len(line) - len(line.lstrip()) for line in block)
    items = []
    for line in block:
        if len(line) - len(line.lstrip()) == indent:
            m = re.match(r"(\S.*?)(?:\s{2,}(\S.*))?$", line.strip())
            items.append((m[1], [m[2]] if m[2] else []))
        else:
            items[-1][1].append(line.strip())
    return items


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def man_page(name, version, summary, text, see_also):
    parts = blocks(text)
    usage = parts.pop(0)
    assert usage[0].startswith("usage: "), usage
    page = [f'.TH {name.upper()} 1 "" "qrx {version}" "libqrx_sdk"', ".nh", ".ad l",
            ".SH NAME", f"{roff(name)} \\- {roff(summary)}", ".SH SYNOPSIS", ".nf",
            roff(usage[0][len("usage: "):])]
    page += [roff(line.strip()) for line in usage[1:]]
    page += [".fi", ".SH DESCRIPTION"]
    for block in parts:
        # A block may open with a line of text ("commands:") before its list.
        runs = []
        for line in block:
            indented = line.startswith(" ")
            if runs and runs[-1][0] == indented:
                runs[-1][1].append(line)
            else:
                runs.append((indented, [line]))
        for indented, lines in runs:
            if indented:
                for term, description in list_items(lines):
                    page += [".TP", roff(term)] + ([roff(" ".join(description))] if description else [])
            else:
                page += [".PP", roff(" ".join(lines))]
    if see_also:
        page += [".SH SEE ALSO", ",\n".join(f"\\fB{roff(n)}\\fR(1)" for n in see_also)]
    return "\n".join(page) + "\n"


def commands_of(main_help):
    """(name, one-line summary) of each command the main help lists."""
    found = []
    for block in blocks(main_help):
        if block[0] != "commands:":
            continue
        for term, description in list_items(block[1:]):
            found.append((term.split()[0], " ".join(description) or term))
    return found


def options_of(text):
    """{option: [choices]} of a command's help: every --long and -s option its usage lines and its
    list terms name (not the prose, which may name another command's options), with the values of
    an "--option a|b|c" form."""
    parts = blocks(text)
    named = parts[0] if parts and parts[0][0].startswith("usage: ") else []
    for block in parts[1:]:
        lines = [line for line in block if line.startswith(" ")]
        named += [term for term, _ in list_items(lines)] if lines else []
    options = {}
    for m in re.finditer(r"(?<![\w-])(--?[A-Za-z][\w-]*)(?: ([\w.-]+(?:\|[\w.-]+)+))?", "\n".join(named)):
        # Values written in capitals are placeholders (N|WxH), not choices.
        choices = m[2].split("|") if m[2] and not re.search("[A-Z]", m[2]) else []
        if m[1] not in options or choices:
            options[m[1]] = choices
    return options


def positional_choices(text):
    """Words of a positional "a|b|c" in the usage line (qrx attached FILE label|preview|thumbnail)."""
    usage = text.split("\n", 1)[0]
    return sorted({w for m in re.finditer(r"(?<![-\w])([a-z]+(?:\|[a-z]+)+)(?![\w])", usage)
                   for w in m[1].split("|")} - {w for o in options_of(usage).values() for w in o})


def completion(commands, helps):
    lines = ["# bash completion of qrx, made from its help text by scripts/qrx_manpages.py", "_qrx() {",
             '  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}', "  COMPREPLY=()",
             "  if [ \"$COMP_CWORD\" -eq 1 ]; then",
             f'    COMPREPLY=($(compgen -W "{" ".join(commands)} --help --version" -- "$cur"))', "    return",
             "  fi", '  case "${COMP_WORDS[1]}" in']
    for command in commands:
        options = options_of(helps[command])
        lines.append(f"    {command})")
        lines.append('      case "$prev" in')
        for option, choices in sorted(options.items()):
            if choices:
                lines.append(f'        {option}) COMPREPLY=($(compgen -W "{" ".join(choices)}" -- "$cur")); return ;;')
        lines.append("      esac")
        lines.append(f'      if [[ "$cur" == -* ]]; then COMPREPLY=($(compgen -W "{" ".join(sorted(options))}" '
                     '-- "$cur")); return; fi')
        choices = positional_choices(helps[command])
        if choices:
            lines.append(f'      COMPREPLY=($(compgen -W "{" ".join(choices)}" -- "$cur"))')
        lines.append('      COMPREPLY+=($(compgen -f -- "$cur"))')
        lines.append("      ;;")
    lines += ["  esac", "}", "complete -o filenames -F _qrx qrx", ""]
    return "\n".join(lines)


def main():
    qrx, outdir = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    version = subprocess.run([qrx, "--version"], capture_output=True, text=True, check=True).stdout.split()[-1]
    main_help = help_text(qrx)
    commands = commands_of(main_help)
    names = [name for name, _ in commands]
    helps = {name: help_text(qrx, name) for name in names}
    pages = {"qrx": man_page("qrx", version, "reads, writes, exports and serves slide container files",
                             main_help, [f"qrx-{n}" for n in names])}
    for name, summary in commands:
        pages[f"qrx-{name}"] = man_page(f"qrx-{name}", version, summary, helps[name], ["qrx"])
    for name, text in pages.items():
        with open(os.path.join(outdir, name + ".1"), "w") as f:
            f.write(text)
    with open(os.path.join(outdir, "qrx.bash"), "w") as f:
        f.write(completion(names, helps))


if __name__ == "__main__":
    main()
