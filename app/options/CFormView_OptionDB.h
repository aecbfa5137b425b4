#pragma once

#include <cstdint>

#include "app/options/OptionFieldPage.h"

// The options dialog's "Database" page: the data retention period in days.
class CFormView_OptionDB : public OptionFieldPage {
public:
    explicit CFormView_OptionDB(QWidget* parent);

    // The data exchange with the retention edit; see OptionFieldPage::exchange.
    bool updateData(bool fromControls) { return exchange(fromControls, retention); }

    std::int32_t retention = 0;
};
