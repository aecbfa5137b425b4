#pragma once

#include <QDialog>

// The About box: the application icon, the program name with its version, and the maker's notice.
// Made, run modally and destroyed each time it is asked for. UI thread only.
class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};
