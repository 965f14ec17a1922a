#include "manager/ui/WhiteScroll.h"

namespace manager::ui {

FLWhiteScroll::~FLWhiteScroll() = default;

void FLWhiteScroll::draw() {
  damage(FL_DAMAGE_ALL);
  Fl_Scroll::draw();
}

}  // namespace manager::ui
