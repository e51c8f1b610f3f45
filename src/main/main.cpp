/*
 * Enters app_main with neither window hooks nor a context adjustment.
 */
#include "app.h"

int main() { sorvio::app::app_main(); }
