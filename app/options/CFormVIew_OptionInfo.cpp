#include "app/options/CFormVIew_OptionInfo.h"

#include "platform/MessageBox.h"
#include "platform/Socket.h"

namespace {

constexpr OptionFieldPage::Template kTemplate = {
    "infoPage", "portLabel", "Port", QRect(7, 7, 22, 8), "portEdit", QRect(37, 7, 70, 12),
};

}  // namespace

CFormVIew_OptionInfo::CFormVIew_OptionInfo(QWidget* parent) : OptionFieldPage(parent, kTemplate) {}

bool CFormVIew_OptionInfo::updateData(bool fromControls) {
    if (!fromControls) return exchange(false, port);
    std::int32_t entered = port;
    if (!exchange(true, entered)) return false;
    // Its low 16 bits would be another port, or 0 a random one: no client could find the server.
    if (!platform::isTcpPort(entered)) {
        platform::messageBox(kEnterPortText, platform::MessageIcon::Warning);
        return false;
    }
    port = entered;
    return true;
}
