#!/usr/bin/python3
"""Draws every picture of the token manager into this folder.

Run with Debian's python3-pil and fonts-dejavu-core: /usr/bin/python3 manager/images/generate.py
The output is committed, so the build needs neither. Backgrounds keep their rounded corners
transparent in the alpha channel: the dialogs take their window shape from it.
"""
import math
import os
import sys

from PIL import Image, ImageDraw, ImageFont

OUT = os.path.dirname(os.path.abspath(__file__))
FONT_DIR = "/usr/share/fonts/truetype/dejavu/"
GREEN = (34, 139, 87)
GREEN_DARK = (28, 120, 75)
INK = (31, 41, 55)
GREY_TEXT = (90, 98, 112)
RED = (200, 50, 50)
BLUE = (40, 110, 200)
CARD_RADIUS = 16
# Every model the demo and the tests show; any other model gets its family's picture.
MODELS = ["VK-2000", "VK-3000", "VK-3300", "VK-4900", "VK-5000", "VK2000", "VK3000", "VK5000"]
# The option and login buttons of the window's left column, at their shown size.
COLUMN_BUTTON = (268, 50)
# The dialogs' choice buttons (OK, Cancel, Yes, Continue, Import, Confirm) and their single Close.
CHOICE_BUTTON = (150, 50)
CLOSE_BUTTON = (132, 38)


def font(size, bold=False):
    return ImageFont.truetype(FONT_DIR + ("DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"), size)


def wrap(text, fnt, width):
    lines, line = [], ""
    for word in text.split():
        trial = (line + " " + word).strip()
        if fnt.getlength(trial) <= width or not line:
            line = trial
        else:
            lines.append(line)
            line = word
    if line:
        lines.append(line)
    return lines


def centred_text(draw, y, width, text, fnt, fill, left=0):
    for line in wrap(text, fnt, width - 40):
        w = fnt.getlength(line)
        draw.text((left + (width - w) / 2, y), line, font=fnt, fill=fill)
        y += int(fnt.size * 1.35)
    return y


def save(img, name):
    img.save(os.path.join(OUT, name), optimize=True)


def card(w, h, title=None, body=None, accent=None, mark=None, title_y=None):
    """A white card with transparent rounded corners, an optional round mark, title and body."""
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle((0, 0, w - 1, h - 1), CARD_RADIUS, fill=(255, 255, 255, 255),
                        outline=(220, 224, 232, 255))
    y = title_y if title_y is not None else 30
    if mark:
        r = 32
        cx = w // 2
        d.ellipse((cx - r, y, cx + r, y + 2 * r), fill=accent + (255,))
        draw_mark(d, mark, cx, y + r, r)
        y += 2 * r + 12
    if title:
        y = centred_text(d, y, w, title, font(22, True), INK + (255,))
    if body:
        centred_text(d, y + 6, w, body, font(15), GREY_TEXT + (255,))
    return img, d


def draw_mark(d, mark, cx, cy, r):
    white = (255, 255, 255, 255)
    if mark == "check":
        d.line([(cx - r * 0.45, cy), (cx - r * 0.1, cy + r * 0.35), (cx + r * 0.45, cy - r * 0.35)],
               fill=white, width=6, joint="curve")
    elif mark == "info":
        d.ellipse((cx - 4, cy - r * 0.55 - 4, cx + 4, cy - r * 0.55 + 4), fill=white)
        d.rectangle((cx - 3, cy - r * 0.25, cx + 3, cy + r * 0.55), fill=white)
    elif mark == "error":
        d.rectangle((cx - 3, cy - r * 0.55, cx + 3, cy + r * 0.2), fill=white)
        d.ellipse((cx - 4, cy + r * 0.38, cx + 4, cy + r * 0.54), fill=white)
    elif mark == "question":
        f = font(int(r * 1.2), True)
        d.text((cx - f.getlength("?") / 2, cy - r * 0.75), "?", font=f, fill=white)
    elif mark == "lock":
        d.rectangle((cx - r * 0.45, cy - r * 0.05, cx + r * 0.45, cy + r * 0.5), fill=white)
        d.arc((cx - r * 0.3, cy - r * 0.55, cx + r * 0.3, cy + r * 0.15), 180, 360, fill=white, width=5)
    elif mark == "finger":
        for i in range(4):
            rr = r * (0.2 + 0.15 * i)
            d.arc((cx - rr, cy - rr, cx + rr, cy + rr), 200, 520 - 30 * i, fill=white, width=3)


def button(w, h, label, fill, text=(255, 255, 255), outline=None, scale=2, density=1):
    """A rounded button of w x h design units at `density` pixels a unit, drawn at twice that and
    reduced, for smooth edges."""
    scale *= density
    W, H = w * scale, h * scale
    img = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle((0, 0, W - 1, H - 1), min(H // 2, 10 * scale), fill=fill + (255,),
                        outline=(outline + (255,)) if outline else None, width=scale)
    if label:
        size = int(H * 0.40)
        f = font(size, True)
        while f.getlength(label) > W - 12 * scale and size > 8:
            size -= 1
            f = font(size, True)
        tw = f.getlength(label)
        top, bottom = f.getbbox(label)[1], f.getbbox(label)[3]
        d.text(((W - tw) / 2, (H - (bottom - top)) / 2 - top), label, font=f, fill=text + (255,))
    return img.resize((w * density, h * density), Image.LANCZOS)


def shade(colour, factor):
    return tuple(max(0, min(255, int(c * factor))) for c in colour)


def twin_name(name):
    return name[:-4] + "@2x.png"


def button_pair(name, w, h, label, fill, text=(255, 255, 255), outline=None, hover=True):
    hover_fill = shade(fill, 0.85) if fill != (255, 255, 255) else (240, 243, 247)
    save(button(w, h, label, fill, text, outline), name)
    if hover:
        save(button(w, h, label, hover_fill, text, outline), "hover_" + name)
    # The dialogs' buttons also come at twice their size: a dialog shown larger than its design
    # (the tray's question at 1.5) reduces these instead of enlarging the pictures above.
    if (w, h) in (CHOICE_BUTTON, CLOSE_BUTTON):
        save(button(w, h, label, fill, text, outline, density=2), twin_name(name))
        if hover:
            save(button(w, h, label, hover_fill, text, outline, density=2), twin_name("hover_" + name))


def green_button(name, w, h, label):
    button_pair(name, w, h, label, GREEN)


def grey_button(name, w, h, label):
    button_pair(name, w, h, label, (198, 203, 211), (250, 250, 250), hover=False)


def white_button(name, w, h, label):
    button_pair(name, w, h, label, (255, 255, 255), INK, (205, 210, 218))


def icon_button(name, size, draw_fn, fill=(245, 247, 250)):
    for prefix, colour in (("", fill), ("hover_", shade(fill, 0.9))):
        s = size * 4
        img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
        d = ImageDraw.Draw(img)
        d.rounded_rectangle((0, 0, s - 1, s - 1), s // 4, fill=colour + (255,))
        draw_fn(d, s)
        save(img.resize((size, size), Image.LANCZOS), prefix + name)


def eye(name, open_):
    s = 72
    img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    colour = (110, 118, 130, 255)
    d.arc((6, 18, s - 6, s + 30), 200, 340, fill=colour, width=5)
    d.arc((6, -30, s - 6, s - 18), 20, 160, fill=colour, width=5)
    if open_:
        d.ellipse((s / 2 - 11, s / 2 - 11, s / 2 + 11, s / 2 + 11), fill=colour)
    else:
        d.line([(10, s - 10), (s - 10, 10)], fill=colour, width=6)
    save(img.resize((18, 18), Image.LANCZOS), name)


def toggle(name, on):
    w, h, sc = 140, 40, 2
    img = Image.new("RGBA", (w * sc, h * sc), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle((0, 0, w * sc - 1, h * sc - 1), h * sc // 2, fill=(GREEN if on else (200, 205, 212)) + (255,))
    r = h * sc // 2 - 6
    cx = w * sc - r - 6 if on else r + 6
    d.ellipse((cx - r, h * sc // 2 - r, cx + r, h * sc // 2 + r), fill=(255, 255, 255, 255))
    f = font(30, True)
    label = "ON" if on else "OFF"
    tx = 24 if on else w * sc - 24 - f.getlength(label)
    d.text((tx, h * sc // 2 - 18), label, font=f, fill=(255, 255, 255, 255))
    save(img.resize((w, h), Image.LANCZOS), name)


def checkbox(name, checked):
    s = 104
    img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    if checked:
        d.rounded_rectangle((0, 0, s - 1, s - 1), 18, fill=GREEN + (255,))
        d.line([(24, 54), (44, 74), (82, 32)], fill=(255, 255, 255, 255), width=12, joint="curve")
    else:
        d.rounded_rectangle((0, 0, s - 1, s - 1), 18, fill=(255, 255, 255, 255), outline=(150, 158, 170, 255), width=7)
    save(img.resize((26, 26), Image.LANCZOS), name)


def fingerprint(d, cx, cy, r, colour, width=3, rings=6):
    for i in range(rings):
        rr = r * (i + 1) / rings
        d.arc((cx - rr, cy - rr * 1.2, cx + rr, cy + rr * 1.2), 200 + 8 * i, 520 - 12 * i, fill=colour, width=width)


def step_picture(n):
    w, h = 300, 300
    img = Image.new("RGBA", (w, h), (255, 255, 255, 255))
    d = ImageDraw.Draw(img)
    fingerprint(d, w // 2, 120, 70, GREEN + (255,), 4, 7)
    f = font(64, True)
    d.text((w - 20 - f.getlength(str(n)), 8), str(n), font=f, fill=INK + (255,))
    text = "Touch the sensor once more" if n == 1 else "Touch the sensor %d more times" % n
    centred_text(d, 225, w, text, font(18, True), INK + (255,))
    save(img, "%d_fp.png" % n)


def has_sensor(model):
    """The sensor rule: a model of more than four characters whose fifth is '0'."""
    return len(model) > 4 and model[4] == "0"


def device(model, name=None, sensor=None):
    w, h = 200, 230
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle((60, 10, 140, 60), 6, fill=(180, 186, 196, 255))  # plug
    d.rounded_rectangle((30, 50, 170, 220), 24, fill=(40, 48, 60, 255))
    if has_sensor(model) if sensor is None else sensor:
        fingerprint(d, 100, 120, 38, (120, 200, 160, 255), 3, 5)
    else:
        d.ellipse((85, 105, 115, 135), fill=GREEN + (255,))
    f = font(16, True)
    d.text((100 - f.getlength(model) / 2, 185), model, font=f, fill=(255, 255, 255, 255))
    save(img, name or model + "_device.png")


def printer(d, s):
    ink = INK + (255,)
    line = max(2, s // 16)
    d.rectangle((s * .32, s * .18, s * .68, s * .40), outline=ink, width=line)  # paper in
    d.rounded_rectangle((s * .16, s * .38, s * .84, s * .68), s // 14, fill=ink)  # body
    d.rectangle((s * .30, s * .58, s * .70, s * .84), fill=(255, 255, 255, 255), outline=ink, width=line)  # paper out
    for k in (0.66, 0.74):
        d.line([(s * .36, s * k), (s * .64, s * k)], fill=ink, width=max(1, line // 2))
    d.ellipse((s * .70, s * .45, s * .76, s * .51), fill=GREEN + (255,))


def gear(d, s):
    ink = INK + (255,)
    c, r_out, r_in = s / 2, s * .30, s * .22
    for k in range(8):
        a = 2 * math.pi * k / 8
        d.line([(c + r_in * math.cos(a), c + r_in * math.sin(a)), (c + (r_out + s * .06) * math.cos(a),
                                                                    c + (r_out + s * .06) * math.sin(a))],
               fill=ink, width=s // 9)
    d.ellipse((c - r_out, c - r_out, c + r_out, c + r_out), fill=ink)
    d.ellipse((c - s * .10, c - s * .10, c + s * .10, c + s * .10), fill=(245, 247, 250, 255))


def circular_arrows(d, s):
    ink = INK + (255,)
    box = (s * .24, s * .24, s * .76, s * .76)
    width = s // 12
    d.arc(box, 200, 340, fill=ink, width=width)
    d.arc(box, 20, 160, fill=ink, width=width)
    r, c = s * .26, s / 2
    for end, turn in ((340, 1), (160, 1)):
        a = math.radians(end)
        x, y = c + r * math.cos(a), c + r * math.sin(a)
        # The head points along the arc's direction at its end (clockwise on the screen).
        tx, ty = -math.sin(a) * turn, math.cos(a) * turn
        nx, ny = math.cos(a), math.sin(a)
        size = s * .12
        d.polygon([(x + tx * size, y + ty * size), (x + nx * size * .8, y + ny * size * .8),
                   (x - nx * size * .8, y - ny * size * .8)], fill=ink)


def animated(name, size, frames, draw_frame, delay=60):
    """A looping GIF with a transparent background (palette index 0)."""
    pics = []
    for i in range(frames):
        img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
        draw_frame(ImageDraw.Draw(img), i, size)
        p = img.convert("RGB").convert("P", palette=Image.ADAPTIVE, colors=255)
        # Index 0 marks the see-through pixels.
        alpha = img.getchannel("A")
        out = Image.new("P", (size, size), 0)
        pal = [0, 0, 0] + p.getpalette()[:255 * 3]
        out.putpalette(pal)
        out.paste(p.point(lambda v: v + 1), mask=alpha.point(lambda a: 255 if a > 127 else 0))
        pics.append(out)
    pics[0].save(os.path.join(OUT, name), save_all=True, append_images=pics[1:], duration=delay, loop=0,
                 transparency=0, disposal=2, optimize=False)


def spinner_frame(d, i, size):
    n = 12
    c = size / 2
    for k in range(n):
        a = 2 * math.pi * k / n
        level = (k - i) % n
        shade_ = 255 - level * 14
        r1, r2 = size * 0.22, size * 0.42
        d.line([(c + r1 * math.cos(a), c + r1 * math.sin(a)), (c + r2 * math.cos(a), c + r2 * math.sin(a))],
               fill=(shade_, shade_, shade_, 255), width=max(3, size // 14))


def verify_frame(d, i, size):
    c = size / 2
    fingerprint(d, c, c, size * 0.35, (34, 139, 87, 255), 4, 6)
    y = size * 0.15 + (size * 0.7) * (i / 11)
    d.line([(size * 0.15, y), (size * 0.85, y)], fill=(80, 200, 140, 255), width=4)


def main():
    # Dialog backgrounds (design size; the dialogs scale them).
    for name, mark, accent, title in (("message_success.png", "check", GREEN, "Success"),
                                      ("message_info.png", "info", BLUE, "Information"),
                                      ("message_error.png", "error", RED, "Error")):
        save(card(480, 340, title, None, accent, mark, 24)[0], name)
    save(card(400, 280)[0], "custom_confirmation_dialog.png")
    save(card(500, 530, "Change Password", "Enter your current password, then the new one twice.",
              GREEN, "lock", 26)[0], "change_password_dialog.png")
    save(card(500, 480, "Import Certificate",
              "Choose a certificate file (.pfx, .p12, .crt or .cer). A PFX file needs its password.",
              GREEN, "lock", 26)[0], "import_dialog.png")
    img, d = card(600, 292, "Settings", None)
    d.text((60, 130), "Single Sign-On", font=font(20, True), fill=INK + (255,))
    d.text((60, 158), "Log in once per session", font=font(14), fill=GREY_TEXT + (255,))
    save(img, "settings_dialog.png")
    img, d = card(720, 548, "Enable Single Sign-On",
                  "With single sign-on, the token password is kept for this session so that programs "
                  "can use the token without asking again. Anyone using this computer while you are "
                  "logged in can then use the token. Turn it off again in Settings at any time.",
                  BLUE, "info", 24)
    d.text((150, 422), "I understand and want to enable single sign-on", font=font(16), fill=INK + (255,))
    save(img, "sso_confirm_dialog.png")
    save(card(850, 620, "Key Pair Details", None, GREEN, "lock", 40)[0], "view_key.png")
    save(card(450, 325, "Verify Password", "Enter your user password to continue.", GREEN, "lock", 20)[0],
         "verification.png")
    for name, text in (("confirm_delete_certificate.png",
                        "Delete this certificate? Its key pair is deleted from the token too."),
                       ("confirm_delete_keypair.png", "Delete this key pair from the token?"),
                       ("confirm_delete_all_fp.png", "Delete all enrolled fingerprints?"),
                       ("confirm_delete_fp.png", "Delete this fingerprint?"),
                       ("confirm_init_token.png", "Initialize this token? Its contents are replaced."),
                       ("confirm_zeroize_token.png", "Erase this token? Every key and certificate on it is lost.")):
        save(card(450, 325, "Please Confirm", text, (230, 150, 30), "question", 24)[0], name)
    save(card(500, 400, "Update Available", None, BLUE, "info", 20)[0], "update_required.png")
    save(card(500, 325, "Up to Date", "You have the latest version of the software.", GREEN, "check", 30)[0],
         "upto_date.png")
    save(card(838, 525, "Fingerprint Management", None, None, None, 18)[0], "fp_management_dialog.png")
    img, d = card(270, 407, None, None)
    centred_text(d, 340, 270, "Touch the fingerprint sensor", font(16, True), INK + (255,))
    save(img, "fp_verify_dialog.png")
    img, d = card(1000, 750, None, None)
    d.rectangle((0, 60, 999, 61), fill=(230, 233, 238, 255))
    d.text((30, 16), "Velqor Token Manager", font=font(24, True), fill=GREEN + (255,))
    save(img, "background.png")
    img = Image.new("RGBA", (500, 300), (255, 255, 255, 255))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle((200, 40, 300, 170), 18, outline=(190, 196, 205, 255), width=5)
    centred_text(d, 200, 500, "No token connected", font(24, True), INK + (255,))
    centred_text(d, 238, 500, "Plug in your token to manage it.", font(16), GREY_TEXT + (255,))
    save(img, "nodevice.png")
    img = Image.new("RGBA", (304, 300), (255, 255, 255, 255))
    d = ImageDraw.Draw(img)
    fingerprint(d, 152, 100, 60, (200, 50, 50, 255), 4, 6)
    centred_text(d, 200, 304, "Fingerprint storage is full. Delete a fingerprint to enrol another.",
                 font(16, True), INK + (255,))
    save(img, "fp_storage_full.png")

    # Buttons, each with its hover variant where it reacts.
    # The dialogs' choice buttons share CHOICE_BUTTON, so that partners match and each picture
    # fills its button (manager/ui/DialogParts.h gives the dialogs the same sizes).
    for name, w, h, label in (("ok.png", *CHOICE_BUTTON, "OK"), ("yes.png", *CHOICE_BUTTON, "Yes"),
                              ("yes_green.png", *CHOICE_BUTTON, "Yes"), ("continue.png", *CHOICE_BUTTON, "Continue"),
                              ("import.png", *CHOICE_BUTTON, "Import"), ("close_button.png", *CLOSE_BUTTON, "Close"),
                              ("confirm.png", *CHOICE_BUTTON, "Confirm"), ("delete_all_fp.png", 84, 42, "Delete All"),
                              ("enroll_fp.png", 130, 32, "Enroll")):
        green_button(name, w, h, label)
    for name, label in (("login_user.png", "User Login"), ("login_admin.png", "Admin Login"),
                        ("logout.png", "Logout"), ("change_password.png", "Change Password"),
                        ("import_certificate.png", "Import Certificate"), ("fp_management.png", "Fingerprints"),
                        ("initialize_key.png", "Initialize Token"), ("update_software.png", "Check for Updates")):
        green_button(name, *COLUMN_BUTTON, label)
    button_pair("zeroize_key.png", *COLUMN_BUTTON, "Erase Token", RED)
    white_button("cancel.png", *CHOICE_BUTTON, "Cancel")
    # Yes beside a Cancel that is the default (a question whose Yes destroys a file): plain as Cancel.
    white_button("yes_plain.png", *CHOICE_BUTTON, "Yes")
    for name, w, h, label in (("continue_disabled.png", *CHOICE_BUTTON, "Continue"),
                              ("import_disabled.png", *CHOICE_BUTTON, "Import"),
                              ("confirm_disabled.png", *CHOICE_BUTTON, "Confirm"),
                              ("disabled_enroll_fp.png", 130, 32, "Enroll"),
                              ("delete_all_fp_disabled.png", 84, 42, "Delete All")):
        grey_button(name, w, h, label)
    grey_button("login_user_disabled.png", *COLUMN_BUTTON, "User Login")
    save(button(130, 32, "Enroll", (170, 176, 186)), "gray_enroll_fp.png")

    ink = INK + (255,)
    icon_button("close.png", 30, lambda d, s: (d.line([(s * .3, s * .3), (s * .7, s * .7)], fill=ink, width=s // 12),
                                               d.line([(s * .7, s * .3), (s * .3, s * .7)], fill=ink, width=s // 12)))
    icon_button("minimize.png", 30, lambda d, s: d.line([(s * .3, s * .6), (s * .7, s * .6)], fill=ink, width=s // 12))
    icon_button("edit.png", 24, lambda d, s: d.line([(s * .3, s * .7), (s * .7, s * .3)], fill=ink, width=s // 8))
    icon_button("refresh.png", 30, circular_arrows)
    icon_button("settings.png", 30, gear)
    icon_button("print_certificate.png", 52, printer)
    icon_button("delete.png", 40, lambda d, s: (d.rectangle((s * .33, s * .35, s * .67, s * .75), outline=(200, 50, 50, 255),
                                                            width=s // 16),
                                                d.line([(s * .27, s * .3), (s * .73, s * .3)], fill=(200, 50, 50, 255),
                                                       width=s // 16)))
    img = Image.new("RGBA", (124, 124), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.ellipse((0, 0, 123, 123), fill=(232, 245, 238, 255))
    fingerprint(d, 62, 62, 40, GREEN + (255,), 4, 6)
    save(img.resize((62, 62), Image.LANCZOS), "fp_icon.png")

    eye("eye_open.png", True)
    eye("eye_closed.png", False)
    toggle("toggle_on.png", True)
    toggle("toggle_off.png", False)
    checkbox("checkbox.png", False)
    checkbox("checkbox_checked.png", True)
    for n in range(1, 10):
        step_picture(n)
    for model in MODELS:
        device(model)
        if has_sensor(model):
            animated(model + "_fp_verify.gif", 200, 12, verify_frame, 80)
    # The family pictures for a model without its own.
    device("VelqorKey", "device_sensor.png", True)
    device("VelqorKey", "device_plain.png", False)
    animated("fp_verify.gif", 200, 12, verify_frame, 80)
    animated("processing.gif", 120, 12, spinner_frame, 70)

    img = Image.new("RGBA", (256, 256), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle((8, 8, 247, 247), 48, fill=GREEN + (255,))
    f = font(170, True)
    d.text((128 - f.getlength("V") / 2, 30), "V", font=f, fill=(255, 255, 255, 255))
    save(img.resize((64, 64), Image.LANCZOS), "app_icon.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
