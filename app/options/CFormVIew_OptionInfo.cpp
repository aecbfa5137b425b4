#include "app/options/CFormVIew_OptionInfo.h"

namespace {

constexpr OptionFieldPage::Template kTemplate = {
    "infoPage", "portLabel", "Port", QRect(7, 7, 22, 8), "portEdit", QRect(37, 7, 70, 12),
};

}  // namespace

CFormVIew_OptionInfo::CFormVIew_OptionInfo(QWidget* parent) : OptionFieldPage(parent, kTemplate) {}
