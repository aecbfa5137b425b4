#include "app/widgets/TabControl.h"

#include <QPainter>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>

namespace {

// The views sit 27 pixels below the top edge; the headers must stay above them.
constexpr int kHeaderHeight = 24;

}  // namespace

TabControl::TabControl(QWidget* parent) : QWidget(parent), tabBar_(new QTabBar(this)) {
    setObjectName("tabControl");
    tabBar_->setObjectName("tabBar");
    tabBar_->setDrawBase(false);
    tabBar_->setExpanding(false);
    connect(tabBar_, &QTabBar::currentChanged, this, [this](int index) {
        if (!inserting_) emit selectionChanged(index);
    });
}

void TabControl::insertItem(int index, const QString& text) {
    // The first tab becomes the current one; that is no change the user made.
    inserting_ = true;
    tabBar_->insertTab(index, text);
    inserting_ = false;
}

int TabControl::currentIndex() const { return tabBar_->currentIndex(); }
int TabControl::count() const { return tabBar_->count(); }
QString TabControl::itemText(int index) const { return tabBar_->tabText(index); }

void TabControl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    tabBar_->setGeometry(2, 0, width() - 4, kHeaderHeight);
}

void TabControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionTabWidgetFrame pane;
    pane.initFrom(this);
    pane.rect = QRect(0, kHeaderHeight - 1, width(), height() - kHeaderHeight + 1);
    pane.shape = QTabBar::RoundedNorth;
    pane.tabBarSize = tabBar_->size();
    pane.tabBarRect = tabBar_->geometry();
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &pane, &painter, this);
}
