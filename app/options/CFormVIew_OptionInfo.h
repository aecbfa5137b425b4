#pragma once

#include <cstdint>

#include "app/options/OptionFieldPage.h"
#include "config/Option.h"

inline constexpr const char* kEnterPortText = "Please enter a port from 1 to 65535.";

// The options dialog's "Information" page: the listening port.
class CFormVIew_OptionInfo : public OptionFieldPage {
public:
    explicit CFormVIew_OptionInfo(QWidget* parent);

    // The data exchange with the port edit; see OptionFieldPage::exchange. From the edit, an integer
    // outside 1 to 65535 also shows a box (kEnterPortText), keeps port and returns false.
    bool updateData(bool fromControls);

    std::int32_t port = OptionInfo::kDefaultPort;
};
