// Every Qt D-Bus header includes this one first; see QtWidgets/qtwidgetsglobal.h.
#error "Qt D-Bus is used only in src/shell/qt"
