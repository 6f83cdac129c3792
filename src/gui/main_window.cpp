#include "gui/main_window.h"

namespace kestrane {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle("Kestrane");
    resize(1100, 680);
}

}  // namespace kestrane
