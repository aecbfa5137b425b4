#include "app/widgets/AppIcon.h"

// The resources live in a static library; naming their initialiser here keeps them linked in.
static void initResources() { Q_INIT_RESOURCE(tallykeep); }

QIcon appIcon() {
    static const bool initialised = (initResources(), true);
    (void)initialised;
    return QIcon(QStringLiteral(":/tallykeep.png"));
}
