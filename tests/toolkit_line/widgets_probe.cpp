// A file that uses Qt Widgets where only the shell's Qt library may: built
// with a wing's flags, it must not compile.
#include <QtWidgets/QMessageBox>

void widgets_probe() { QMessageBox::about(nullptr, "probe", "probe"); }
