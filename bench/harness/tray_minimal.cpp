// The least a Qt program does to put an icon in the tray: the yardstick that
// start_memory.py times the instrument's start against.
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  QImage image(36, 36, QImage::Format_RGBA8888);
  image.fill(Qt::gray);
  QSystemTrayIcon icon(QIcon(QPixmap::fromImage(image)));
  icon.setToolTip("minimal");
  icon.show();
  return app.exec();
}
