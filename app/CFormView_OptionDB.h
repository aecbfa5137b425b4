#pragma once

#include <QWidget>
#include <cstdint>

class QLabel;
class QLineEdit;

// The options dialog's "Database" page: the data retention period in days. A child of the dialog,
// which owns it; hidden until the dialog shows it. UI thread only.
class CFormView_OptionDB : public QWidget {
    Q_OBJECT

public:
    explicit CFormView_OptionDB(QWidget* parent);
    ~CFormView_OptionDB() override;

    // The data exchange with the retention edit. Toward the edit it always succeeds; from the edit, text
    // that is no integer shows the box asking for one, keeps retention and returns false.
    bool updateData(bool fromControls);

    std::int32_t retention = 0;

private:
    QLabel* label_;
    QLineEdit* edit_;
};
