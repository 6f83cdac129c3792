#pragma once

#include <QMainWindow>

namespace kestrane {

// The launcher's window.
class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    explicit MainWindow(QWidget* parent = nullptr);
};

}  // namespace kestrane
