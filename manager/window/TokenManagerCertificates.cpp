// The certificate area: user certificates (a key pair with the certificate that carries its
// public key), "Key Only" cards and CA certificates, with their view, print, export, key and
// delete actions.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Group.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/Logging.h"
#include "common/SecureBuffer.h"
#include "manager/CertificateExport.h"
#include "manager/CertificateViewerDialog.h"
#include "manager/PrintService.h"
#include "manager/ui/ActionBox.h"
#include "manager/ui/DialogParts.h"
#include "manager/ui/Drawing.h"
#include "manager/ui/FittedLabel.h"
#include "manager/ui/HoverButtons.h"
#include "manager/ui/KeyboardReturn.h"
#include "manager/ui/MessageDialogs.h"
#include "manager/ui/PillToggle.h"
#include "manager/ui/ViewKeysDialog.h"
#include "manager/ui/WhiteScroll.h"
#include "manager/window/TokenManager.h"
#include "manager/window/WindowRules.h"
#include "manager/window/StoreCleanup.h"
#include "platform/ui_trace/UiTrace.h"

namespace manager::window {

using ui::px;

namespace {

// FLTK keeps an RGB colour in the top three bytes of Fl_Color, so a 0xRRGGBB value is shifted left
// by one byte; for example, 0xEBEDF2 becomes 0xEBEDF200.
Fl_Color rgb(unsigned value) { return static_cast<Fl_Color>(value << 8); }

// A card's line of text: a subject or issuer longer than the card's room ends in "..." and shows
// whole where the pointer rests (and in the certificate viewer).
ui::FLFittedLabel* textBox(int x, int y, int w, int h, const std::string& text, unsigned colour, Fl_Font font,
                           int size) {
  auto* box = new ui::FLFittedLabel(x, y, w, h);
  box->labelcolor(rgb(colour));
  box->labelfont(font);
  box->labelsize(size);
  box->setText(text);
  return box;
}

// A one-pixel-high flat box in a light grey, used as a horizontal rule across a card between its
// text and its action row.
Fl_Box* separator(int x, int y, int w) {
  auto* line = new Fl_Box(x, y, w, 1);
  line->box(FL_FLAT_BOX);
  line->color(rgb(0xEBEDF2));
  return line;
}

// Builds a key pair record from a certificate and its parsed details when no key pair on the token
// matches it. Each copy is bounded by buffer sizes: the label takes at most the smaller of the two
// label buffers and then gets a terminator in its last byte. The object id is bounded by the
// certificate's own id buffer. The public key is cut to the record's capacity, and the copied
// length is stored.
void setCopiedKeyPair(VelqorKeyPair& keyPair, const VelqorCertificate& certificate, const CertificateDetails& details) {
  std::memcpy(keyPair.label, certificate.label, std::min(sizeof keyPair.label, sizeof certificate.label));
  keyPair.label[sizeof keyPair.label - 1] = '\0';
  size_t idLength = std::min<size_t>(certificate.objectIdLength, sizeof certificate.objectId);
  std::memcpy(keyPair.objectId, certificate.objectId, idLength);
  keyPair.objectIdLength = static_cast<uint32_t>(idLength);
  size_t keyLength = std::min(details.publicKey.size(), sizeof keyPair.publicKey);
  std::memcpy(keyPair.publicKey, details.publicKey.data(), keyLength);
  keyPair.publicKeyLength = static_cast<uint32_t>(keyLength);
}

// A card's controls in a group of their own: the list scrolls the whole card into view with the
// control that takes the keyboard.
Fl_Group* newCardGroup(int x, int y, int w, int h) {
  auto* group = new Fl_Group(x, y, w, h);
  // With no resizable child, resizing the group leaves its card widgets where they are.
  group->resizable(nullptr);
  return group;
}

}  // namespace

// Does nothing until the area has been built; afterwards it rebuilds for whichever token is
// current, which reopens the user tab because setup resets the toggle.
void TokenManager::rebuildCertificateList() {
  if (certificateArea_) setupCertificateList(currentSerial_);
}

// The scrolls and the toggle were created inside the old area, so their pointers are cleared with
// it. cardActions_ is cleared because its entries are the callback data of the old cards' buttons.
void TokenManager::setupCertificateList(std::string serial) {
  removeWidget(certificateArea_);
  userCertificateScroll_ = caCertificateScroll_ = nullptr;
  certificateToggle_ = nullptr;
  cardActions_.clear();
  // Without the info group there is nothing to place the area beside, so no new area is built.
  if (!infoGroup_) return;
  // The area is normally 352 design units high, but it shrinks on short windows. For example, at
  // scale 1 with topY_ 100 and a window 700 high, 700 < 802, so the height becomes 700-100-350 =
  // 250, and the area's bottom sits 30 pixels above the window's bottom.
  int height = px(352, scaleY_);
  if (h() < topY_ + px(702, scaleY_)) height = h() - topY_ - px(350, scaleY_);
  // begin() makes the window the current group so the new area is added to it; the matching end()
  // follows once the toggle is inside the area.
  begin();
  certificateArea_ = new Fl_Group(rightX_, topY_ + px(320, scaleY_), px(621, scaleX_), height);
  certificateToggle_ = new ui::FLPillToggle(rightX_, certificateArea_->y() + px(2, scaleY_), px(621, scaleX_),
                                            px(36, scaleY_), "User Certificates", "CA Certificates",
                                            ui::scaledFont(18, scaleY_));
  certificateToggle_->value = 0;
  certificateToggle_->active = true;
  // Segment 0 is the user tab and segment 1 is the CA tab. The callback reads currentSerial_ when
  // clicked, not the serial passed to this setup.
  certificateToggle_->setCallback([this](int segment) {
    certificateToggle_->value = segment;
    certificateToggle_->redraw();
    if (segment == 1) showCaCertificates(currentSerial_);
    else showUserCertificates(currentSerial_);
  });
  certificateArea_->end();
  end();
  // The area always opens on the user tab, using the serial given here.
  showUserCertificates(serial);
}

// Only one tab's scroll exists at a time, so both are removed and the card actions are dropped
// before the new scroll is made. The scroll fills the area below the 42-unit toggle row. The
// returned list starts 1 pixel high; callers add cards, set its height, and reach the scroll
// through list->parent().
Fl_Group* TokenManager::newCertificateScroll() {
  removeWidget(userCertificateScroll_);
  removeWidget(caCertificateScroll_);
  cardActions_.clear();
  int top = certificateArea_->y() + px(42, scaleY_);
  certificateArea_->begin();
  auto* scroll = new ui::FLWhiteScroll(certificateArea_->x(), top, certificateArea_->w(),
                                       certificateArea_->y() + certificateArea_->h() - top);
  scroll->type(Fl_Scroll::VERTICAL);
  scroll->box(FL_FLAT_BOX);
  scroll->color(rgb(0xF5F7FA));
  scroll->scrollbar.color(rgb(0xBEC3CD));
  scroll->scrollbar_size(6);
  // The list is 6 pixels narrower than the scroll, matching the 6-pixel scrollbar set above, so
  // cards are not drawn under it.
  auto* list = new Fl_Group(scroll->x(), top, scroll->w() - 6, 1);
  list->resizable(nullptr);  // growing the list must not move its cards
  list->end();
  scroll->end();
  certificateArea_->end();
  return list;
}

// Shows one card per key pair: a full card when some parsed certificate belongs to the pair,
// otherwise a Key Only card. A certificate that belongs to no key pair is not shown here but on
// the CA tab. Each entry in parsed keeps the certificate's index so its id can be taken from the
// raw record.
void TokenManager::showUserCertificates(std::string serial) {
  if (!certificateArea_) return;
  Fl_Group* list = newCertificateScroll();
  userCertificateScroll_ = static_cast<ui::FLWhiteScroll*>(list->parent());
  std::vector<VelqorCertificate> certificates = deps_.core.certificates(serial);
  std::vector<VelqorKeyPair> keyPairs = deps_.core.keyPairs(serial);
  // Parse each certificate once; failures are logged and offer nothing.
  std::vector<std::pair<int, CertificateDetails>> parsed;
  for (size_t i = 0; i < certificates.size(); ++i) {
    CertificateDetails details;
    int code = deps_.core.certificateDetails(certificateDer(certificates[i]), details);
    if (code != 0) {
      logError("Get user certificate details failed : " + std::to_string(code));
      continue;
    }
    parsed.emplace_back(static_cast<int>(i), std::move(details));
  }
  // Cards start 8 units below the list's top. A full card advances y by 178 scaled units (158 high
  // plus a 20 gap), and a Key Only card advances it by 140.
  int y = list->y() + px(8, scaleY_);
  int cards = 0, keyOnly = 0;
  for (size_t k = 0; k < keyPairs.size(); ++k) {
    const std::pair<int, CertificateDetails>* match = nullptr;
    // The first parsed certificate that belongs to the pair is used; later matches for the same
    // pair are ignored.
    for (const auto& candidate : parsed)
      if (certificateBelongsTo(candidate.second, keyPairs[k])) {
        match = &candidate;
        break;
      }
    if (match) {
      addCertificateCard(list, match->second, certificateIdOf(certificates[match->first]), y);
      y += px(158 + 20, scaleY_);
      ++cards;
    } else {
      addKeyOnlyCard(list, keyPairs[k], y);
      y += px(120 + 20, scaleY_);
      ++keyOnly;
    }
  }
  // The list's height is the space the cards used, kept at least 1 pixel for an empty token. For
  // example, two full cards at scale 1 give 8+178+178 = 364.
  list->resize(list->x(), list->y(), list->w(), std::max(1, y - list->y()));
  // A new list opens at its top rather than at the previous tab's scroll position.
  userCertificateScroll_->scroll_to(0, 0);
  platform::ui_trace::event("certificates", "user " + std::to_string(cards) + " key-only " + std::to_string(keyOnly));
  redraw();
}

// Shows every certificate that parses and belongs to none of the token's key pairs. Certificates
// that fail to parse are logged and skipped, as on the user tab.
void TokenManager::showCaCertificates(std::string serial) {
  if (!certificateArea_) return;
  Fl_Group* list = newCertificateScroll();
  caCertificateScroll_ = static_cast<ui::FLWhiteScroll*>(list->parent());
  std::vector<VelqorCertificate> certificates = deps_.core.certificates(serial);
  std::vector<VelqorKeyPair> keyPairs = deps_.core.keyPairs(serial);
  int y = list->y() + px(8, scaleY_);
  int cards = 0;
  for (size_t i = 0; i < certificates.size(); ++i) {
    CertificateDetails details;
    int code = deps_.core.certificateDetails(certificateDer(certificates[i]), details);
    if (code != 0) {
      logError("Get ca certificate details failed : " + std::to_string(code));
      continue;
    }
    bool belongs = false;
    // Once one pair matches, the || stops further certificateBelongsTo calls.
    for (const VelqorKeyPair& keyPair : keyPairs) belongs = belongs || certificateBelongsTo(details, keyPair);
    if (belongs) continue;
    addCertificateCard(list, details, certificateIdOf(certificates[i]), y);
    y += px(158 + 20, scaleY_);
    ++cards;
  }
  list->resize(list->x(), list->y(), list->w(), std::max(1, y - list->y()));
  caCertificateScroll_->scroll_to(0, 0);
  platform::ui_trace::event("certificates", "ca " + std::to_string(cards));
  redraw();
}

// The card is inset 12 units on each side of the list, and its content is inset another 16, giving
// x1 and content width cw. The group wraps exactly the card so scrolling to a focused control
// brings the whole card into view.
void TokenManager::addCertificateCard(Fl_Group* list, const CertificateDetails& details, const ObjectId& id,
                                      int top) {
  float sx = scaleX_, sy = scaleY_;
  int x0 = list->x() + px(12, sx), w = list->w() - px(24, sx);
  int x1 = x0 + px(16, sx), cw = w - px(32, sx);
  list->begin();
  Fl_Group* group = newCardGroup(x0, top, w, px(158, sy));
  auto* card = new Fl_Box(x0, top, w, px(158, sy));
  card->box(FL_ROUNDED_BOX);
  card->color(FL_WHITE);
  // Expiry compares validTo with the current time in seconds, and the result picks both the
  // badge's text and its colour.
  bool expired = certificateExpired(details.validTo, static_cast<long long>(std::time(nullptr)));
  auto* badge = new Fl_Box(x1, top + px(12, sy), px(58, sx), px(18, sy), expired ? "Expired" : "Valid");
  badge->box(FL_ROUNDED_BOX);
  badge->color(rgb(expired ? 0xDC3545 : 0x228B57));
  badge->labelcolor(FL_WHITE);
  badge->labelfont(FL_HELVETICA_BOLD);
  badge->labelsize(ui::scaledFont(11, sy));
  // The texts end before the print button's column, so none runs under it; each line is as tall
  // as its font draws.
  int printX = x0 + w - px(80, sx);
  // The text width runs from x1 up to 8 units short of the print column.
  int textW = printX - px(8, sx) - x1;
  // Sets the font so fl_height measures it, then returns the larger of the design height and the
  // drawn height. This changes FLTK's current drawing font as a side effect.
  auto lineHeight = [](Fl_Font font, int size, int design) {
    fl_font(font, size);
    return std::max(design, fl_height());
  };
  int subjectSize = ui::scaledFont(18, sy), expirySize = ui::scaledFont(16, sy), issuerSize = ui::scaledFont(15, sy);
  textBox(x1, top + px(35, sy), textW, lineHeight(FL_HELVETICA_BOLD, subjectSize, px(20, sy)), details.subject,
          0x191C26, FL_HELVETICA_BOLD, subjectSize);
  textBox(x1, top + px(63, sy), textW, lineHeight(FL_HELVETICA, expirySize, px(16, sy)), "Expires - " + details.validTo,
          0x3C414B, FL_HELVETICA, expirySize);
  // The issuer line is capped at 20 units (107-87) so it never reaches the separator drawn at 107.
  int issuerH = std::min(lineHeight(FL_HELVETICA, issuerSize, px(18, sy)), px(107 - 87, sy));
  textBox(x1, top + px(87, sy), textW, issuerH, "Issued by - " + details.issuer, 0x50555F, FL_HELVETICA, issuerSize);
  // Only the print entry carries the parsed details, because printing works from them rather than
  // rereading the token. The entry is pushed before the button so back() is that entry when the
  // callback is set.
  cardActions_.push_back({this, "print", id, details});
  auto* print = new ui::FLHoverButton(printX, top + px(36, sy), px(52, sx), px(52, sy), "print_certificate.png");
  // The lambda captures nothing, so it converts to the plain function pointer FLTK callbacks take;
  // the data pointer is the button's CardAction entry.
  auto invoke = [](Fl_Widget*, void* data) {
    auto* action = static_cast<CardAction*>(data);
    action->window->cardAction(action->action, action->id);
  };
  print->callback(invoke, &cardActions_.back());
  separator(x1, top + px(107, sy), cw);
  struct Action {
    const char* text;
    unsigned fill, colour;
    const char* name;
  };
  // Each name here is the key cardAction dispatches on.
  const Action actions[] = {{"View Certificate", 0xE8F5ED, 0x228B57, "view"},
                            {"Export", 0xE8F0FE, 0x316CC2, "export"},
                            {"View Keys", 0xE6F4F8, 0x178096, "keys"},
                            {"Delete", 0xFDEBEC, 0xC82832, "delete"}};
  // Four boxes share the content width, with three 8-unit gaps between them. For example, cw = 500
  // at scale 1 gives (500-24)/4 = 119, with boxes at offsets 0, 127, 254 and 381, so the last one
  // ends at 500.
  int boxW = (cw - px(24, sx)) / 4, x = x1;
  for (const Action& action : actions) {
    auto* box = new ui::FLActionBox(x, top + px(115, sy), boxW, px(32, sy), action.text, rgb(action.fill),
                                    rgb(action.colour), rgb(action.colour), ui::scaledFont(12, sy));
    // These entries carry empty details; their handlers look the certificate up again by id.
    cardActions_.push_back({this, action.name, id, {}});
    box->callback(invoke, &cardActions_.back());
    x += boxW + px(8, sx);
  }
  group->end();
  list->end();
  platform::ui_trace::event("certificate-card", details.subject + " | " + (expired ? "Expired" : "Valid"));
}

// Card for a key pair with no certificate. Its id comes from credentialIdOf, which is what
// findKeyPair later matches. It has a badge, the label, a fixed note, and two half-width actions.
void TokenManager::addKeyOnlyCard(Fl_Group* list, const VelqorKeyPair& keyPair, int top) {
  ObjectId id = credentialIdOf(keyPair);
  float sx = scaleX_, sy = scaleY_;
  int x0 = list->x() + px(12, sx), w = list->w() - px(24, sx);
  int x1 = x0 + px(16, sx), cw = w - px(32, sx);
  list->begin();
  Fl_Group* group = newCardGroup(x0, top, w, px(130, sy));
  auto* card = new Fl_Box(x0, top, w, px(130, sy));
  card->box(FL_ROUNDED_BOX);
  card->color(FL_WHITE);
  auto* badge = new Fl_Box(x1, top + px(12, sy), px(62, sx), px(18, sy), "Key Only");
  badge->box(FL_ROUNDED_BOX);
  badge->color(rgb(0x6C757D));
  badge->labelcolor(FL_WHITE);
  badge->labelfont(FL_HELVETICA_BOLD);
  badge->labelsize(ui::scaledFont(11, sy));
  // A label that fills its whole buffer may have no terminator, so strnlen bounds the read to the
  // buffer size.
  std::string label(keyPair.label, strnlen(keyPair.label, sizeof keyPair.label));
  textBox(x1, top + px(35, sy), cw, px(20, sy), label, 0x191C26, FL_HELVETICA_BOLD, ui::scaledFont(16, sy));
  textBox(x1, top + px(55, sy), cw, px(16, sy), "Certificate not available", 0xA0A5AF, FL_HELVETICA,
          ui::scaledFont(12, sy));
  separator(x1, top + px(75, sy), cw);
  // Two boxes with one 8-unit gap between them.
  int boxW = (cw - px(8, sx)) / 2;
  auto invoke = [](Fl_Widget*, void* data) {
    auto* action = static_cast<CardAction*>(data);
    action->window->cardAction(action->action, action->id);
  };
  auto* view = new ui::FLActionBox(x1, top + px(83, sy), boxW, px(32, sy), "View Keys", rgb(0xE6F4F8), rgb(0x178096),
                                   rgb(0x178096), ui::scaledFont(12, sy));
  // The pair- names route to key pair handlers, whose id is a credential id rather than a
  // certificate id.
  cardActions_.push_back({this, "pair-keys", id, {}});
  view->callback(invoke, &cardActions_.back());
  auto* remove = new ui::FLActionBox(x1 + boxW + px(8, sx), top + px(83, sy), boxW, px(32, sy), "Delete Key Pair",
                                     rgb(0xFDEBEC), rgb(0xC82832), rgb(0xC82832), ui::scaledFont(12, sy));
  cardActions_.push_back({this, "pair-delete", id, {}});
  remove->callback(invoke, &cardActions_.back());
  group->end();
  list->end();
  platform::ui_trace::event("key-only-card", label);
}

void TokenManager::cardAction(const std::string& action, const ObjectId& cardId) {
  // Copied first: the cards (and their data) may be rebuilt while a dialog runs.
  std::string name = action;
  ObjectId id = cardId;
  if (name == "print") {
    // Print uses the details stored on the first print entry whose id matches. If none matches,
    // nothing happens. The details are copied out before printing, so the entry can go away during
    // the dialog.
    for (const CardAction& card : cardActions_)
      if (card.action == "print" && card.id == id) {
        CertificateDetails details = card.details;
        printCertificate(details);
        return;
      }
  } else if (name == "view") {
    viewCertificate(id);
  } else if (name == "export") {
    exportCertificate(id);
  } else if (name == "keys") {
    viewCertificateKeys(id);
  } else if (name == "delete") {
    deleteCertificate(id);
  } else if (name == "pair-keys") {
    viewKeyPairKeys(id);
  } else if (name == "pair-delete") {
    deleteKeyPair(id);
  }
}

// Rereads the current token's certificates. If the id is no longer there, for example because it
// was deleted meanwhile, the call returns silently.
void TokenManager::viewCertificate(const ObjectId& id) {
  std::vector<VelqorCertificate> certificates = deps_.core.certificates(currentSerial_);
  int index = findCertificate(certificates, id);
  if (index < 0) return;
  manager::viewCertificate(certificateDer(certificates[index]), scaleX_, scaleY_, this);
}

void TokenManager::printCertificate(const CertificateDetails& details) {
  ui::KeyboardReturn back;  // from the print dialog
  manager::PrintService::printCertificate(details);
  back.giveBack();
}

// Exports the raw certificate data found by id; an unknown id does nothing.
void TokenManager::exportCertificate(const ObjectId& id) {
  std::vector<VelqorCertificate> certificates = deps_.core.certificates(currentSerial_);
  int index = findCertificate(certificates, id);
  if (index < 0) return;
  manager::exportCertificate(certificateDer(certificates[index]));
}

// When a key pair on the token belongs to the certificate, that pair is shown with the flag true.
// Otherwise a pair is built from the certificate's own public key and shown with the flag false.
void TokenManager::viewCertificateKeys(const ObjectId& id) {
  std::vector<VelqorCertificate> certificates = deps_.core.certificates(currentSerial_);
  int index = findCertificate(certificates, id);
  if (index < 0) return;
  CertificateDetails details;
  int code = deps_.core.certificateDetails(certificateDer(certificates[index]), details);
  if (code != 0) {
    logError("Get user certificate details failed : " + std::to_string(code));
    return;
  }
  std::vector<VelqorKeyPair> keyPairs = deps_.core.keyPairs(currentSerial_);
  for (const VelqorKeyPair& keyPair : keyPairs)
    if (certificateBelongsTo(details, keyPair)) {
      // The dialog's result is ignored; keyPair refers to the local vector, which lives through
      // the call.
      withOverlay([&] { return ui::ViewKeysDialog(scaleX_, scaleY_, keyPair, true).showModal(); });
      return;
    }
  uint32_t algorithm = certificateKeyAlgorithm(details);
  // An algorithm of 0 means no key algorithm could be taken from the details, so no dialog opens.
  if (algorithm == 0) {
    ui::VelqorMessageBox::showError("Certificate parsing failed");
    return;
  }
  auto built = std::make_unique<VelqorKeyPair>();
  setCopiedKeyPair(*built, certificates[index], details);
  built->algorithm = algorithm;
  withOverlay([&] { return ui::ViewKeysDialog(scaleX_, scaleY_, *built, false).showModal(); });
}

// Looks up the pair by credential id in a fresh read of the token; a missing id does nothing.
void TokenManager::viewKeyPairKeys(const ObjectId& id) {
  std::vector<VelqorKeyPair> keyPairs = deps_.core.keyPairs(currentSerial_);
  int index = findKeyPair(keyPairs, id);
  if (index < 0) return;
  withOverlay([&] { return ui::ViewKeysDialog(scaleX_, scaleY_, keyPairs[index], true).showModal(); });
}

// Asks for confirmation, then for the password, each under the overlay, with the bool results
// mapped to the int withOverlay returns. The serial is taken first; if the current token changed
// while a dialog was open, the delete is dropped. The password is wiped on every path once it may
// hold text.
void TokenManager::deleteCertificate(const ObjectId& id) {
  std::string serial = currentSerial_;
  bool yes = withOverlay([&] { return confirm("confirm_delete_certificate.png") ? 1 : 0; }) == 1;
  if (!yes || serial != currentSerial_) return;
  std::string password;
  bool given = withOverlay([&] { return askVerification("verification.png", password) ? 1 : 0; }) == 1;
  if (!given || serial != currentSerial_) {
    secure::wipe(password);
    return;
  }
  // The password is handed on before this local copy is wiped.
  startVerification(VerifiedOperation::DeleteCertificate, id, password);
  secure::wipe(password);
}

// Same steps as certificate deletion, with its own confirmation image and the key pair operation.
void TokenManager::deleteKeyPair(const ObjectId& id) {
  std::string serial = currentSerial_;
  bool yes = withOverlay([&] { return confirm("confirm_delete_keypair.png") ? 1 : 0; }) == 1;
  if (!yes || serial != currentSerial_) return;
  std::string password;
  bool given = withOverlay([&] { return askVerification("verification.png", password) ? 1 : 0; }) == 1;
  if (!given || serial != currentSerial_) {
    secure::wipe(password);
    return;
  }
  startVerification(VerifiedOperation::DeleteKeyPair, id, password);
  secure::wipe(password);
}

// Works on a detached thread with copies of the serial and password. It rereads and parses the
// certificate, deletes it, deletes every key pair that belongs to it, and then removes it from the
// certificate store when one is given. ok becomes true once the certificate itself is deleted; key
// pair and store failures are only logged.
void TokenManager::startDeleteCertificate(const ObjectId& id) {
  std::string serial = currentSerial_, password = currentPassword();
  CoreApi& core = deps_.core;
  
  platform::cert_store::CertStore* store = deps_.store;
  std::weak_ptr<bool> alive = alive_;
  UiTaskQueue& queue = deps_.queue;
  // mutable lets the thread wipe its own copy of the password.
  std::thread([serial, password, id, &core, store, alive, &queue, this]() mutable {
    bool ok = false;
    std::vector<VelqorCertificate> certificates = core.certificates(serial);
    int index = findCertificate(certificates, id);
    if (index >= 0) {
      const VelqorCertificate& certificate = certificates[index];
      CertificateDetails details;
      int code = core.certificateDetails(certificateDer(certificate), details);
      if (code != 0) {
        logError("Get user certificate details failed : " + std::to_string(code));
      } else if ((code = core.deleteCertificate(serial, certificate.certificateId, password)) != 0) {
        logError("Delete certificate failed : " + std::to_string(code));
      } else {
        for (const VelqorKeyPair& keyPair : core.keyPairs(serial)) {
          if (!certificateBelongsTo(details, keyPair)) continue;
          int result = core.deleteKeyPair(serial, keyPair.credentialId, password, keyPair.ownCredential);
          if (result != 0) logError("Delete keypair failed : " + std::to_string(result));
        }
        // A null store skips the store step without affecting ok.
        if (store && !removeCertificateFromStore(*store, certificateDer(certificate), serial))
          logError("Delete certificate from store failed : " + details.subject);
        ok = true;
      }
    }
    secure::wipe(password);
    // The result goes back through the UI queue. The expired weak pointer shows the window is
    // gone, in which case the result is dropped and this is not touched.
    queue.post([alive, this, ok] {
      if (!alive.expired()) onDeleteCertificateResult(ok);
    });
  }).detach();
  // The thread holds its own copy, so this one is wiped at once.
  secure::wipe(password);
}

// Same thread pattern as certificate deletion, but ok is true only when the one deleteKeyPair call
// returns 0. A pair that is no longer found counts as failure.
void TokenManager::startDeleteKeyPair(const ObjectId& id) {
  std::string serial = currentSerial_, password = currentPassword();
  CoreApi& core = deps_.core;
  
  std::weak_ptr<bool> alive = alive_;
  UiTaskQueue& queue = deps_.queue;
  std::thread([serial, password, id, &core, alive, &queue, this]() mutable {
    bool ok = false;
    std::vector<VelqorKeyPair> keyPairs = core.keyPairs(serial);
    int index = findKeyPair(keyPairs, id);
    if (index >= 0) {
      const VelqorKeyPair& keyPair = keyPairs[index];
      int code = core.deleteKeyPair(serial, keyPair.credentialId, password, keyPair.ownCredential);
      if (code != 0) logError("Delete keypair failed : " + std::to_string(code));
      ok = code == 0;
    }
    secure::wipe(password);
    queue.post([alive, this, ok] {
      if (!alive.expired()) onDeleteKeypairResult(ok);
    });
  }).detach();
  secure::wipe(password);
}

// Runs on the UI thread from the posted task and clears the processing state before any message.
// Only success rebuilds the list, which reopens on the user tab.
void TokenManager::onDeleteCertificateResult(bool ok) {
  hideProcessing();
  if (!ok) {
    ui::VelqorMessageBox::showError("Certificate delete failed");
    return;
  }
  ui::VelqorMessageBox::showSuccess("Certificate successfully deleted");
  rebuildCertificateList();
}

// The key pair counterpart: failure leaves the cards as they are, and success rebuilds the list
// from the token.
void TokenManager::onDeleteKeypairResult(bool ok) {
  hideProcessing();
  if (!ok) {
    ui::VelqorMessageBox::showError("Keypair delete failed");
    return;
  }
  ui::VelqorMessageBox::showSuccess("Keypair successfully deleted");
  rebuildCertificateList();
}

}  // namespace manager::window
