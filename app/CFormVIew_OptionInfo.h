#pragma once

#include <QWidget>
#include <cstdint>

class QLabel;
class QLineEdit;

// The options dialog's "Information" page: the listening port. A child of the dialog, which owns it;
// hidden until the dialog shows it. UI thread only.
class CFormVIew_OptionInfo : public QWidget {
    Q_OBJECT

public:
    explicit CFormVIew_OptionInfo(QWidget* parent);
    ~CFormVIew_OptionInfo() override;

    // The data exchange with the port edit. Toward the edit it always succeeds; from the edit, text that
    // is no integer shows the box asking for one, keeps port and returns false.
    bool updateData(bool fromControls);

    std::int32_t port = 7529;

private:
    QLabel* label_;
    QLineEdit* edit_;
};
