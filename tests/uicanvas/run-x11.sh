#!/bin/sh
# Runs the real-pointer tests and the palette's screen check of the canvas on a private X server
# (skipped without one).
if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "xvfb-run is not installed: real-pointer test skipped"
    exit 0
fi
exec xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" env QT_QPA_PLATFORM=xcb "$1" realPointerDragsAStack realPointerOffersAnInterfaceMadeAfterStartUp thePaletteShowsEachTypesPictureBesideItsName
