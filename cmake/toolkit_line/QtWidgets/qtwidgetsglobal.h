// Every Qt Widgets header includes this one first. Code outside the shell's
// Qt library finds this copy ahead of Qt's, so a Widgets include there stops
// the build instead of quietly tying that code to the toolkit.
#error "Qt Widgets is used only in src/shell/qt"
