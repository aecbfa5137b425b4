#include "app/CTallykeepApp.h"

int main(int argc, char** argv) {
    CTallykeepApp application;
    application.initInstance(argc, argv);
    return 0;
}
