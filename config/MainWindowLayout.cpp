#include "config/MainWindowLayout.h"

const ResizeMapEntry kMainWindowResizeMap[13] = {
    {1000, RESIZE_SIZE_X | RESIZE_SIZE_Y},
    {1010, RESIZE_MOVE_X | RESIZE_MOVE_Y},
    {1028, RESIZE_MOVE_Y},
    {1006, RESIZE_MOVE_Y},
    {1005, RESIZE_MOVE_Y},
    {1027, RESIZE_MOVE_Y},
    {1026, RESIZE_MOVE_Y},
    {1003, RESIZE_MOVE_Y},
    {1029, RESIZE_MOVE_X},
    {1114, RESIZE_MOVE_X},
    {1159, RESIZE_MOVE_Y},
    {1199, RESIZE_MOVE_Y},
    {-1, 0},
};
