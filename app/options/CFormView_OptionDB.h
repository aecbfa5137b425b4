#pragma once

#include <cstdint>

#include "app/options/OptionFieldPage.h"

class QLabel;
class QLineEdit;

// The options dialog's "Database" page: the data retention period in days and, below it, how many days the
// history keeps the uses the retention moved there.
class CFormView_OptionDB : public OptionFieldPage {
public:
    explicit CFormView_OptionDB(QWidget* parent);

    // The data exchange with both edits, the retention's first; see OptionFieldPage::exchange. From the
    // edits it stops at the first that holds no integer.
    bool updateData(bool fromControls);

    std::int32_t retention = 0;
    std::int32_t history = 0;

private:
    QLabel* historyLabel_;
    QLineEdit* historyEdit_;
};
