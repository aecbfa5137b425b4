#pragma once

#include <cstdint>

#include "app/options/OptionFieldPage.h"
#include "config/Option.h"

// The options dialog's "Information" page: the listening port.
class CFormVIew_OptionInfo : public OptionFieldPage {
public:
    explicit CFormVIew_OptionInfo(QWidget* parent);

    // The data exchange with the port edit; see OptionFieldPage::exchange.
    bool updateData(bool fromControls) { return exchange(fromControls, port); }

    std::int32_t port = OptionInfo::kDefaultPort;
};
