// Every xcb header includes this one; see QtWidgets/qtwidgetsglobal.h.
#error "xcb is used only in src/shell/qt"
