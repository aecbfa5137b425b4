#include "app/options/CFormView_OptionDB.h"

namespace {

constexpr OptionFieldPage::Template kTemplate = {
    "dbPage",           "retentionLabel", "Data retention period (days):",
    QRect(7, 7, 93, 8), "retentionEdit",  QRect(106, 7, 49, 11),
};

}  // namespace

CFormView_OptionDB::CFormView_OptionDB(QWidget* parent) : OptionFieldPage(parent, kTemplate) {}
