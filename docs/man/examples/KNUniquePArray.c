/*
 * Removes repeated pointers in place, moving the kept ones forward and filling the rest with NULL.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    int a = 1, b = 2;
    void *slots[] = {&a, &b, &a, NULL, &b};
    KNUniquePArray(slots, 5); /* &a, &b, NULL, NULL, NULL */
    for (int i = 0; i < 5; ++i)
        printf("%d: %s\n", i, slots[i] == NULL ? "null" : "kept");
    return 0;
}
