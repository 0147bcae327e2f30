#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *name = "image.raw.000";
    if (KNIsAExistInB(name, ".raw")) /* is ".raw" in name? */
        printf("%s is a raw image\n", name);
    return 0;
}
