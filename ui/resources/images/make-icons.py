#!/usr/bin/env python3
"""Draws the controller's icon set as SVG (svg/) and renders each into the PNG the windows load.

One style for all: a 32 by 32 grid, flat fills, a dark outline of 1.5, at most a base colour, a
light fill and one accent. An icon is a main shape, optionally with a badge in the lower right
corner (a plus for "new", a play triangle for "run", a stack for "configuration"...).

Run from this folder: ./make-icons.py (needs rsvg-convert, package librsvg2-bin, and ImageMagick's
convert for the .ico). The PNGs are committed, so building the program needs neither.
"""
import os
import re
import subprocess
import sys

INK = "#2b3a4a"
PAPER = "#f7f9fc"
BLUE = "#3d7cc9"
SKY = "#cfe0f5"
GOLD = "#f2b33d"
GREEN = "#2f9e57"
RED = "#d64541"
GREY = "#8a96a3"
LINE = {"stroke": INK, "stroke-width": "1.5", "stroke-linejoin": "round", "stroke-linecap": "round"}


def style(extra):
    """The common outline, with the attributes of extra (name="value" pairs) taking precedence."""
    merged = dict(LINE)
    merged.update(re.findall(r'([\w-]+)="([^"]*)"', extra))
    return " ".join(f'{k}="{v}"' for k, v in merged.items())


def rect(x, y, w, h, fill, r=1.5, extra=""):
    return f'<rect x="{x}" y="{y}" width="{w}" height="{h}" rx="{r}" fill="{fill}" {style(extra)}/>'


def path(d, fill="none", extra=""):
    return f'<path d="{d}" fill="{fill}" {style(extra)}/>'


def circle(cx, cy, r, fill, extra=""):
    return f'<circle cx="{cx}" cy="{cy}" r="{r}" fill="{fill}" {style(extra)}/>'


# ---- main shapes (32 by 32) ---------------------------------------------------------------------------

def page(lines=True):
    s = path("M7 3h12l6 6v20H7z", PAPER) + path("M19 3v6h6", SKY)
    if lines:
        s += path("M11 15h10M11 19h10M11 23h7")
    return s


def script():
    return (path("M7 3h12l6 6v20H7z", PAPER) + path("M19 3v6h6", SKY)
            + path("M13 14l-3 3 3 3M19 14l3 3-3 3", "none", f'stroke="{BLUE}"'))


def folder():
    return path("M3 8h9l3 3h14v16H3z", GOLD) + path("M3 14h26", "none")


def folder_open():
    return path("M3 7h9l3 3h12v5", GOLD) + path("M3 7v20h22l5-12H8L3 27", GOLD)


def disk():
    return (rect(4, 4, 24, 24, BLUE, 2.5) + rect(9, 4, 14, 9, PAPER, 0.5) + rect(18, 6, 3, 5, INK, 0.3)
            + rect(8, 17, 16, 11, PAPER, 0.5))


def disk_pencil():
    return disk() + path("M12 27l2-6 11-11 4 4-11 11z", GOLD) + path("M14 21l4 4")


def stack():
    """Three layer boxes on top of one another: a configuration."""
    return (rect(6, 4, 20, 7, SKY, 1.5) + rect(6, 12.5, 20, 7, GOLD, 1.5) + rect(6, 21, 20, 7, "#9bd77a", 1.5))


def briefcase():
    """A project: the case that holds configurations and scripts."""
    return rect(3, 10, 26, 17, BLUE, 2.5) + path("M12 10V6h8v4") + path("M3 17h26") + rect(14, 15, 4, 4, GOLD, 0.8)


def window(x=4, y=5, w=24, h=22, fill=PAPER):
    return rect(x, y, w, h, fill, 1.5) + path(f"M{x} {y + 5}h{w}") + f'<rect x="{x + 0.75}" y="{y + 0.75}" width="{w - 1.5}" height="4" fill="{BLUE}"/>'


def play(x=0, y=0, s=1.0, fill=GREEN):
    return f'<g transform="translate({x} {y}) scale({s})">' + path("M9 5l18 11-18 11z", fill) + "</g>"


def stop_square(fill=RED):
    return rect(7, 7, 18, 18, fill, 2)


def pause():
    return rect(7, 6, 6, 20, GOLD, 1.5) + rect(19, 6, 6, 20, GOLD, 1.5)


def cross(fill=RED):
    return circle(16, 16, 12, fill) + path("M11 11l10 10M21 11l-10 10", "none", 'stroke="#ffffff" stroke-width="3"')


def check():
    return circle(16, 16, 12, GREEN) + path("M10 16.5l4 4 8-9", "none", 'stroke="#ffffff" stroke-width="3"')


def arrow_curve(right):
    d = "M9 12h11a7 7 0 0 1 0 14h-6" if not right else "M23 12H12a7 7 0 0 0 0 14h6"
    head = "M13 6l-6 6 6 6z" if not right else "M19 6l6 6-6 6z"
    return (path(d, "none", f'stroke-width="4" stroke="{INK}"') + path(d, "none", f'stroke-width="2" stroke="{BLUE}"')
            + path(head, BLUE))


def arrow(direction, fill=BLUE):
    shapes = {"right": "M4 12h13V6l11 10-11 10v-6H4z", "left": "M28 12H15V6L4 16l11 10v-6h13z",
              "up": "M12 28V15H6L16 4l10 11h-6v13z", "down": "M12 4v13H6l10 11 10-11h-6V4z"}
    return path(shapes[direction], fill)


def magnifier():
    return circle(13, 13, 8, SKY) + path("M19 19l8 8", "none", f'stroke-width="4" stroke="{INK}"') + path(
        "M19 19l8 8", "none", f'stroke-width="2" stroke="{GOLD}"')


def scissors():
    return (circle(9, 24, 4, RED) + circle(23, 24, 4, RED) + path("M11 21L22 4M21 21L10 4", "none", 'stroke-width="2"'))


def copy_pages():
    return path("M4 3h12l4 4v16H4z", PAPER) + path("M12 9h12l4 4v16H12z", PAPER) + path("M16 17h8M16 21h8M16 25h5")


def clipboard():
    return rect(5, 5, 22, 24, GOLD, 2) + rect(9, 9, 14, 17, PAPER, 0.5) + rect(11, 3, 10, 5, GREY, 1.5) + path(
        "M12 15h8M12 19h8M12 23h5")


def select_all():
    return (rect(4, 4, 24, 24, SKY, 1, 'stroke-dasharray="3 2"') + rect(9, 9, 14, 14, BLUE, 1))


def plus(fill=GREEN):
    return circle(16, 16, 12, fill) + path("M16 9v14M9 16h14", "none", 'stroke="#ffffff" stroke-width="3.5"')


def minus(fill=RED):
    return circle(16, 16, 12, fill) + path("M9 16h14", "none", 'stroke="#ffffff" stroke-width="3.5"')


def eraser():
    return path("M4 22l12-12 10 10-7 7H9z", PAPER) + path("M16 10l10 10-6 6-10-10z", RED) + path("M9 27h19")


def gear(fill=GREY):
    teeth = "".join(rect(14, 2, 4, 6, fill, 1, f'transform="rotate({a} 16 16)"')
                    for a in range(0, 360, 45))
    return teeth + circle(16, 16, 9, fill) + circle(16, 16, 3.5, PAPER)


def info():
    return circle(16, 16, 12, BLUE) + circle(16, 10, 1.8, "#ffffff", 'stroke="none"') + path(
        "M16 15v9", "none", 'stroke="#ffffff" stroke-width="3.5"')


def door():
    return rect(5, 3, 14, 26, GOLD, 1) + circle(15, 17, 1.2, INK) + arrow("right", RED).replace(
        'd="M4 12h13V6l11 10-11 10v-6H4z"', 'd="M14 13h8V8l8 8-8 8v-5h-8z"')


def clock():
    return circle(16, 16, 12, PAPER) + path("M16 8v8l6 4", "none", 'stroke-width="2.5"') + circle(16, 16, 1.2, INK)


def radar():
    return (circle(16, 16, 12, SKY) + circle(16, 16, 7, "none") + path("M16 16l9-8", "none", f'stroke="{GREEN}" stroke-width="2.5"')
            + circle(21, 20, 2, RED))


def plug():
    return (rect(11, 13, 10, 10, GREY, 2) + path("M13 13V6M19 13V6", "none", 'stroke-width="2.5"')
            + path("M16 23v6", "none", 'stroke-width="3"') + path("M3 29h26", "none", f'stroke="{GREEN}" stroke-width="2"'))


def computer():
    return rect(3, 4, 26, 18, INK, 2) + rect(6, 7, 20, 12, SKY, 0.5) + path("M12 27h8M16 22v5", "none", 'stroke-width="2.5"')


def swap():
    return (path("M5 11h18l-5-5M27 21H9l5 5", "none", f'stroke="{INK}" stroke-width="4"')
            + path("M5 11h18l-5-5M27 21H9l5 5", "none", f'stroke="{BLUE}" stroke-width="2"'))


def rocket():
    return (path("M16 3c6 4 8 10 6 18h-12C8 13 10 7 16 3z", PAPER) + circle(16, 12, 2.5, BLUE)
            + path("M10 21l-4 6 6-2M22 21l4 6-6-2", RED) + path("M14 24l2 5 2-5", GOLD))


def tray_down():
    return path("M4 20v8h24v-8", "none", 'stroke-width="2.5"') + arrow("down", BLUE).replace(
        'd="M12 4v13H6l10 11 10-11h-6V4z"', 'd="M13 3v10H8l8 9 8-9h-5V3z"')


def cloud():
    return path("M9 25a6 6 0 0 1 0-12 8 8 0 0 1 15 2 5 5 0 0 1 0 10z", SKY, 'stroke-dasharray="3 2"')


def toggle(on):
    return (rect(3, 9, 26, 14, GREEN if on else GREY, 7) + circle(22 if on else 10, 16, 5, "#ffffff"))


def windows_cascade():
    return window(3, 3, 17, 14) + window(8, 9, 17, 14) + window(13, 15, 16, 14)


def windows_tile():
    return window(3, 3, 12, 12) + window(17, 3, 12, 12) + window(3, 17, 12, 12) + window(17, 17, 12, 12)


def files(inner):
    return path("M3 6h10v20H3z", PAPER) + path("M7 4h10v20H7z", PAPER) + f'<g transform="translate(8 2)">{inner}</g>'


def suite():
    return (rect(4, 4, 24, 24, PAPER, 2) + "".join(
        circle(9, y, 1.8, GREEN) + path(f"M13 {y}h11") for y in (10, 16, 22)))


def handset(fill):
    return path("M7 4l5 1 2 6-3 2c1 4 4 7 8 8l2-3 6 2 1 5c-1 2-3 3-5 3C13 28 4 19 4 9c0-2 1-4 3-5z", fill)


def dialpad():
    return rect(4, 2, 24, 28, PAPER, 3) + "".join(
        rect(8 + 6 * c, 6 + 6 * r, 4, 4, BLUE if r < 3 else GOLD, 1) for r in range(4) for c in range(3))


def star():
    return path("M16 3l3.8 8.2 8.9 1-6.6 6 1.9 8.8L16 22.6 8 27l1.9-8.8-6.6-6 8.9-1z", GOLD)


def bubble_question():
    return (path("M4 6h24v16H14l-6 6v-6H4z", SKY) + path("M13 11a3 3 0 1 1 4 3c-1 .5-1 1-1 2", "none", 'stroke-width="2.2"')
            + circle(16, 19, 0.9, INK))


def sliders():
    return (path("M4 9h24M4 16h24M4 23h24", "none", f'stroke="{GREY}" stroke-width="2.5"')
            + rect(17, 6, 5, 6, BLUE, 1) + rect(8, 13, 5, 6, GOLD, 1) + rect(20, 20, 5, 6, GREEN, 1))


def truck():
    return (rect(2, 9, 17, 13, BLUE, 1.5) + path("M19 13h6l4 5v4H19z", SKY) + circle(8, 24, 3, INK)
            + circle(23, 24, 3, INK))


def ungroup():
    return (rect(3, 3, 12, 10, SKY, 1.5) + rect(17, 19, 12, 10, GOLD, 1.5)
            + path("M15 13l2 6", "none", f'stroke="{RED}" stroke-dasharray="2 2"') + rect(17, 3, 12, 10, "#9bd77a", 1.5))


def chain_states():
    return (circle(7, 22, 4, SKY) + circle(16, 10, 4, GOLD) + circle(25, 22, 4, "#9bd77a")
            + path("M9.5 19l4-6M18.5 13l4 6M11 22h10"))


def filmstrip():
    return (rect(3, 6, 26, 20, INK, 2) + "".join(rect(5 + 6 * i, 8, 3, 2, PAPER, 0.3) + rect(5 + 6 * i, 22, 3, 2, PAPER, 0.3) for i in range(4))
            + rect(5, 11.5, 22, 9, SKY, 0.5) + path("M13 13l6 3-6 3z", GREEN))


def thermometer():
    return (rect(13, 3, 6, 18, PAPER, 3) + circle(16, 24, 5, RED) + path("M16 12v10", "none", f'stroke="{RED}" stroke-width="2.5"')
            + path("M21 8h4M21 12h4M21 16h4", "none", 'stroke-width="1.2"'))


def motor():
    return (circle(14, 17, 10, GREY) + circle(14, 17, 3.5, PAPER) + rect(24, 15, 6, 4, GOLD, 1)
            + path("M14 7v4M14 23v4M4 17h4", "none", 'stroke-width="2"'))


def pointer():
    return path("M8 3v22l6-6 4 9 4-2-4-9h8z", PAPER)


def resize_arrows():
    return (rect(4, 4, 24, 24, PAPER, 2) + path("M9 23L23 9M9 23v-6M9 23h6M23 9v6M23 9h-6", "none", f'stroke="{BLUE}" stroke-width="2.5"'))


def frame(big):
    if big:
        return window(3, 3, 26, 26) + arrow("up", GREEN).replace('d="M12 28V15H6L16 4l10 11h-6v13z"',
                                                                 'd="M13 26v-6H9l7-8 7 8h-4v6z"')
    return window(3, 3, 26, 26) + rect(9, 21, 14, 4, BLUE, 1)


def frames_restore():
    return window(9, 3, 20, 17) + window(3, 11, 20, 17)


def logo(size=32):
    """The program: three layers of a stack with a signal leaving the top."""
    return (rect(5, 15, 22, 5, GOLD, 1.5) + rect(5, 21, 22, 5, "#9bd77a", 1.5) + rect(5, 9, 22, 5, SKY, 1.5)
            + path("M11 6a7 7 0 0 1 10 0", "none", f'stroke="{BLUE}" stroke-width="2"') + circle(16, 7, 1.3, BLUE))


# ---- badges: a main shape drawn small in the lower right corner ---------------------------------------

def badge(shape):
    return (f'<circle cx="23" cy="23" r="8.5" fill="#ffffff" stroke="{INK}" stroke-width="1"/>'
            f'<g transform="translate(15.5 15.5) scale(0.47)">{shape}</g>')


def with_badge(main, small):
    return main + badge(small)


# ---- the toolbar, menu and window icons ---------------------------------------------------------------

ICONS = {
    "new": lambda: with_badge(page(), star()),
    "newcfg": lambda: with_badge(stack(), plus()),
    "newscript": lambda: with_badge(script(), plus()),
    "newproject": lambda: with_badge(briefcase(), plus()),
    "newInstance": lambda: with_badge(window(), plus(BLUE)),
    "open": folder_open,
    "opencfg": lambda: with_badge(folder_open(), stack()),
    "openscript": lambda: with_badge(folder_open(), script()),
    "openproject": lambda: with_badge(folder_open(), briefcase()),
    "openagent": computer,
    "save": disk,
    "savecfg": lambda: with_badge(disk(), stack()),
    "savescript": lambda: with_badge(disk(), script()),
    "saveproject": lambda: with_badge(disk(), briefcase()),
    "saveas": disk_pencil,
    "saveascfg": lambda: with_badge(disk_pencil(), stack()),
    "saveasscript": lambda: with_badge(disk_pencil(), script()),
    "saveasproject": lambda: with_badge(disk_pencil(), briefcase()),
    "close": lambda: cross(),
    "closecfg": lambda: with_badge(stack(), cross()),
    "closescript": lambda: with_badge(script(), cross()),
    "closeproject": lambda: with_badge(briefcase(), cross()),
    "closewindow": lambda: with_badge(window(), cross()),
    "closeallwindow": lambda: with_badge(windows_cascade(), cross()),
    "cascade": windows_cascade,
    "tile": windows_tile,
    "maximize": lambda: frame(True),
    "minimize": lambda: frame(False),
    "restore": frames_restore,
    "resize": resize_arrows,
    "runscript": lambda: with_badge(script(), play()),
    "contscript": lambda: play() + rect(24, 5, 4, 22, GREEN, 1),
    "pausescript": pause,
    "stopscript": lambda: stop_square(),
    "runsuite": lambda: with_badge(suite(), play()),
    "stopsuite": lambda: with_badge(suite(), stop_square()),
    "startconfig": lambda: with_badge(stack(), play()),
    "stopconfig": lambda: with_badge(stack(), stop_square()),
    "apply": lambda: with_badge(stack(), check()),
    "unapply": lambda: with_badge(stack(), arrow_curve(False)),
    "undo": lambda: arrow_curve(False),
    "redo": lambda: arrow_curve(True),
    "cut": scissors,
    "copy": copy_pages,
    "paste": clipboard,
    "selectall": select_all,
    "find": magnifier,
    "findNext": lambda: with_badge(magnifier(), arrow("right")),
    "replace": lambda: with_badge(magnifier(), swap()),
    "next": lambda: arrow("right"),
    "previous": lambda: arrow("left"),
    "add": lambda: plus(),
    "remove": lambda: minus(),
    "clear": eraser,
    "preferences": lambda: gear(),
    "about": info,
    "exit": door,
    "recent": lambda: with_badge(folder(), clock()),
    "discover": radar,
    "connect": plug,
    "switch": swap,
    "deploy": rocket,
    "dump": tray_down,
    "virtual": lambda: with_badge(cloud(), computer()),
    "enable": lambda: toggle(True),
    "disable": lambda: toggle(False),
    "zoomIn": lambda: with_badge(magnifier(), plus()),
    "zoomOut": lambda: with_badge(magnifier(), minus()),
    "empty": lambda: window(),
    "cfgfiles": lambda: files(stack()).replace('<g transform="translate(8 2)">', '<g transform="translate(10 8) scale(0.65)">'),
    "scriptfiles": lambda: files(script()).replace('<g transform="translate(8 2)">', '<g transform="translate(10 8) scale(0.65)">'),
    "finger": pointer,
    "call": lambda: handset(GREEN),
    "answer": lambda: handset(GREEN) + path("M19 5a8 8 0 0 1 8 8M19 9a4 4 0 0 1 4 4", "none", f'stroke="{GREEN}" stroke-width="2"'),
    "hangup": lambda: handset(RED),
    "dialpad": dialpad,
    "create": lambda: with_badge(stack(), star()),
    "query": bubble_question,
    "set": sliders,
    "transport": truck,
    "ungroup": ungroup,
    "markovimpair": lambda: layer_box("thistle", chain_states()),
    "pcapplayer": lambda: layer_box("wheat", filmstrip()),
    "sensor": lambda: layer_box("wheat", thermometer()),
    "actuator": lambda: layer_box("wheat", motor()),
    "quillmar": logo,
}

# ---- layer types: a network box in the palette colour of the type with an emblem ----------------------

NAMED = {"orange": "#ffa500", "lightblue": "#add8e6", "thistle": "#d8bfd8", "wheat": "#f5deb3",
         "turquoise": "#40e0d0", "gold": "#ffd700", "lime": "#7be07b"}


def layer_box(colour, emblem):
    return (rect(2, 2, 28, 28, NAMED[colour], 4) + f'<g transform="translate(5 5) scale(0.69)">{emblem}</g>')


def waves(n=3):
    return circle(16, 25, 2.5, INK) + "".join(
        path(f"M{16 - r} {25 - r}a{r * 1.41} {r * 1.41} 0 0 1 {2 * r} 0", "none", 'stroke-width="2"') for r in range(5, 5 + 5 * n, 5))


def padlock(fill=GOLD):
    return rect(7, 14, 18, 14, fill, 2) + path("M11 14V10a5 5 0 0 1 10 0v4", "none", 'stroke-width="2.5"') + circle(16, 21, 2, INK)


def globe():
    return (circle(16, 16, 12, SKY) + path("M4 16h24M16 4c-6 6-6 18 0 24M16 4c6 6 6 18 0 24"))


def arrows_pair():
    return arrow("right").replace('d="M4 12h13V6l11 10-11 10v-6H4z"', 'd="M4 9h15V5l8 6-8 6v-4H4z"') + arrow("left", GOLD).replace(
        'd="M28 12H15V6L4 16l11 10v-6h13z"', 'd="M28 19H13v-4l-8 6 8 6v-4h15z"')


def rj45():
    return rect(6, 8, 20, 18, GREY, 2) + rect(11, 26, 10, 4, GREY, 1) + "".join(path(f"M{x} 8v6", "none", f'stroke="{GOLD}" stroke-width="1.5"') for x in (10, 13, 16, 19, 22))


def chip():
    return (rect(8, 8, 16, 16, INK, 2) + "".join(
        path(f"M{x} 4v4M{x} 24v4M4 {x}h4M24 {x}h4", "none", 'stroke-width="1.8"') for x in (12, 16, 20))
        + circle(12, 12, 1.5, PAPER))


def pins(n):
    return rect(6, 6, 20, 20, PAPER, 2) + "".join(
        circle(11 + 5 * (i % 3), 11 + 5 * (i // 3), 1.8, [GOLD, BLUE, GREEN, RED][i % 4]) for i in range(n))


def zigzag():
    return path("M3 16l5-8 5 16 5-16 5 16 5-8", "none", f'stroke="{RED}" stroke-width="2.5"')


def fin():
    return path("M4 24c8 0 12-6 12-18 4 6 8 12 12 18z", BLUE) + path("M2 27c5-3 9-3 14 0s9 3 14 0", "none", f'stroke="{BLUE}"')


def funnel():
    return path("M4 6h24l-9 11v10l-6 3V17z", SKY)


def link_boxes():
    return rect(3, 11, 10, 10, SKY, 2) + rect(19, 11, 10, 10, GOLD, 2) + path("M13 16h6", "none", 'stroke-width="3"')


def bytes_grid():
    return "".join(rect(4 + 8 * c, 6 + 7 * r, 6, 5, [SKY, PAPER][(r + c) % 2], 1) for r in range(3) for c in range(3))


def cloud_solid(fill):
    return path("M9 25a6 6 0 0 1 0-12 8 8 0 0 1 15 2 5 5 0 0 1 0 10z", fill)


def router_arrows():
    return circle(16, 16, 12, BLUE) + path("M16 6v7M16 26v-7M6 16h7M26 16h-7", "none", 'stroke="#ffffff" stroke-width="2.5"') + path(
        "M13 9l3-3 3 3M13 23l3 3 3-3M9 13l-3 3 3 3M23 13l3 3-3 3", "none", 'stroke="#ffffff" stroke-width="2"')


def echo_arcs():
    return (rect(4, 12, 6, 8, GREY, 1) + path("M14 10a8 8 0 0 1 0 12M19 7a12 12 0 0 1 0 18", "none", f'stroke="{BLUE}" stroke-width="2.2"')
            + path("M24 9l4 7-4 7", "none", f'stroke="{GOLD}" stroke-width="2.2"'))


def web():
    return window(3, 5, 26, 22) + globe().replace('cx="16" cy="16" r="12"', 'cx="16" cy="18" r="6"').replace(
        "M4 16h24M16 4c-6 6-6 18 0 24M16 4c6 6 6 18 0 24", "M10 18h12M16 12c-3 3-3 9 0 12M16 12c3 3 3 9 0 12")


def speaker():
    return path("M4 12h6l7-6v20l-7-6H4z", GREY) + path("M21 11a6 6 0 0 1 0 10M24 7a11 11 0 0 1 0 18", "none", f'stroke="{BLUE}" stroke-width="2"')


def microphone():
    return rect(12, 3, 8, 15, GREY, 4) + path("M8 14a8 8 0 0 0 16 0M16 22v6M11 28h10", "none", 'stroke-width="2"')


def camera():
    return rect(3, 9, 18, 14, GREY, 2) + path("M21 14l8-4v12l-8-4z", BLUE) + circle(9, 16, 3, SKY)


def note():
    return path("M12 24V7l13-3v17", "none", 'stroke-width="2.5"') + circle(9, 24, 3.5, BLUE) + circle(22, 21, 3.5, BLUE)


def sine():
    return path("M3 16c3-10 7-10 10 0s7 10 10 0 5-8 6-6", "none", f'stroke="{BLUE}" stroke-width="2.5"')


def bars():
    return "".join(rect(4 + 7 * i, 28 - h, 5, h, [GREEN, GREEN, GOLD, RED][i], 1) for i, h in enumerate((8, 14, 19, 24)))


def gauge():
    return (path("M4 24a12 12 0 0 1 24 0z", PAPER) + path("M7 20a9 9 0 0 1 4-7", "none", f'stroke="{RED}" stroke-width="2.5"')
            + path("M21 13a9 9 0 0 1 4 7", "none", f'stroke="{GREEN}" stroke-width="2.5"') + path("M16 24l6-9", "none", 'stroke-width="2.5"'))


def record_dot():
    return circle(16, 16, 12, PAPER) + circle(16, 16, 7, RED)


def speech():
    return path("M4 5h24v15H13l-6 6v-6H4z", PAPER) + path("M9 11h14M9 15h10", "none", f'stroke="{BLUE}" stroke-width="2"')


def hourglass():
    return path("M8 4h16M8 28h16M10 4c0 8 12 8 12 12s-12 4-12 12M22 4c0 8-12 8-12 12s12 4 12 12", "none", 'stroke-width="2"') + path(
        "M12 26c2-4 6-4 8 0z", GOLD)


def hub(n=3):
    return (circle(16, 16, 5, BLUE) + "".join(path(f"M16 16L{x} {y}", "none", 'stroke-width="2"') + circle(x, y, 3, GOLD)
                                              for x, y in [(5, 6), (27, 6), (5, 26), (27, 26)][:n + 1]))


def mailbox():
    return path("M4 10l12 9 12-9M4 10v14h24V10z", PAPER)


def antenna(tag_fill):
    return path("M16 14v15", "none", 'stroke-width="2.5"') + circle(16, 12, 3, tag_fill) + path(
        "M9 5a10 10 0 0 0 0 14M23 5a10 10 0 0 1 0 14M5 2a15 15 0 0 0 0 20M27 2a15 15 0 0 1 0 20", "none", 'stroke-width="1.8"')


def tower(n):
    return (path("M16 8l-7 21M16 8l7 21M12 20h8M10.5 25h11", "none", 'stroke-width="2"') + circle(16, 7, 2.5, RED)
            + "".join(rect(2 + 5 * i, 3, 3, 3 + 2 * i, BLUE, 0.5) for i in range(n)))


def bluetooth():
    return circle(16, 16, 12, BLUE) + path("M11 11l10 10-5 4V7l5 4-10 10", "none", 'stroke="#ffffff" stroke-width="2"')


def chirp():
    return path("M3 22c3 0 3-12 6-12s3 12 6 12 2-12 5-12 2 12 4 12 2-12 5-12", "none", f'stroke="{RED}" stroke-width="2"')


def leaf_packets():
    return rect(3, 6, 8, 6, SKY, 1) + rect(12, 13, 8, 6, SKY, 1) + rect(21, 20, 8, 6, SKY, 1) + path("M7 12v4h5M16 19v4h5", "none")


def phy_port():
    return rect(4, 6, 24, 20, GREY, 2) + rect(9, 11, 14, 10, INK, 1) + "".join(
        rect(11 + 3 * i, 12, 1.5, 3, GOLD, 0.2) for i in range(4))


def phy_virtual():
    return rect(4, 6, 24, 20, PAPER, 2, 'stroke-dasharray="3 2"') + rect(9, 11, 14, 10, SKY, 1)


LAYERS = {
    "ethernet": ("orange", rj45),
    "udp": ("lightblue", lambda: arrow("right")),
    "quic": ("lightblue", lambda: arrow("right") + badge(padlock())),
    "impair": ("thistle", zigzag),
    "wireshark": ("thistle", fin),
    "gpio": ("wheat", lambda: pins(2)),
    "i2c": ("wheat", lambda: pins(4)),
    "spi": ("wheat", lambda: pins(6)),
    "uart": ("wheat", lambda: pins(9)),
    "capacity": ("thistle", funnel),
    "bind": ("thistle", link_boxes),
    "tls": ("lightblue", padlock),
    "dtls": ("lightblue", lambda: padlock(SKY)),
    "raw": ("wheat", bytes_grid),
    "bmp280": ("turquoise", thermometer),
    "ads1015": ("turquoise", sine),
    "aws": ("turquoise", lambda: cloud_solid(GOLD)),
    "azure": ("turquoise", lambda: cloud_solid(BLUE)),
    "stun": ("wheat", lambda: globe() + circle(16, 16, 3, RED)),
    "timer": ("thistle", hourglass),
    "router": ("gold", router_arrows),
    "tcp": ("lightblue", arrows_pair),
    "echo": ("wheat", echo_arcs),
    "http": ("wheat", web),
    "mdns": ("wheat", lambda: hub(3)),
    "snmp": ("wheat", bars),
    "dhcp": ("gold", lambda: hub(2)),
    "player": ("wheat", lambda: play()),
    "tts": ("wheat", speech),
    "asr": ("wheat", microphone),
    "audio": ("wheat", speaker),
    "camera": ("wheat", camera),
    "ft": ("wheat", lambda: page() + badge(arrow("down"))),
    "generator": ("wheat", lambda: sine() + path("M3 27h26", "none")),
    "detector": ("wheat", lambda: magnifier() + path("M8 13c1.5-4 3-4 5 0s3.5 4 5 0", "none", f'stroke="{RED}" stroke-width="1.5"')),
    "recorder": ("wheat", record_dot),
    "qos": ("wheat", gauge),
    "sip": ("wheat", lambda: handset(GREEN)),
    "coap": ("wheat", leaf_packets),
    "mqtt": ("wheat", mailbox),
    "config": ("thistle", lambda: gear()),
    "rtp": ("wheat", note),
    "srtp": ("wheat", lambda: note() + badge(padlock())),
    "rtcp": ("wheat", lambda: bars().replace(RED, BLUE)),
    "srtcp": ("wheat", lambda: bars().replace(RED, BLUE) + badge(padlock())),
    "ip": ("gold", globe),
    "6lowpan": ("gold", lambda: globe() + badge(waves(1))),
    "6lobtle": ("gold", lambda: globe() + badge(bluetooth())),
    "80211": ("orange", lambda: waves(3)),
    "802154": ("orange", lambda: waves(2)),
    "ble": ("orange", bluetooth),
    "lora": ("orange", chirp),
    "nbiot": ("orange", lambda: antenna(GOLD)),
    "ltem": ("orange", lambda: antenna(GREEN)),
    "4g": ("orange", lambda: tower(4)),
    "5g": ("orange", lambda: tower(5)),
    "phy": ("lime", phy_port),
    "virtualPhy": ("lime", phy_virtual),
}


def svg(body, size=32):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" viewBox="0 0 32 32">'
            f"{body}</svg>\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    os.makedirs(os.path.join(here, "svg"), exist_ok=True)
    drawn = dict((k, f) for k, f in ICONS.items())
    for key, (colour, emblem) in LAYERS.items():
        drawn[key] = (lambda c=colour, e=emblem: layer_box(c, e()))
    for key, draw in drawn.items():
        source = os.path.join(here, "svg", key + ".svg")
        with open(source, "w") as f:
            f.write(svg(draw()))
        size = 64 if key == "quillmar" else 32
        subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), source, "-o",
                        os.path.join(here, key + ".png")], check=True)
    # The window icon: the logo at 16 and 32 pixels in one .ico.
    small = os.path.join(here, "svg", "quillmar-16.png")
    big = os.path.join(here, "svg", "quillmar-32.png")
    for size, out in ((16, small), (32, big)):
        subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), os.path.join(here, "svg", "quillmar.svg"),
                        "-o", out], check=True)
    subprocess.run(["convert", big, small, os.path.join(here, "quillmar.ico")], check=True)
    os.remove(small)
    os.remove(big)
    return 0


if __name__ == "__main__":
    sys.exit(main())
