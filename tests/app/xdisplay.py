"""Talks to an X server the way a user and a window manager would: finds the
program's windows by title, presses keys over them, sends the close-box
message and photographs windows into PNG files. ctypes only, so nothing
beyond libX11 and libXtst (both wx's own dependencies) is needed."""
import ctypes
import struct
import sys
import time
import zlib

TITLE = b"Trimora Repair"

x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int),
        ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
        ("visual", ctypes.c_void_p), ("root", Window),
        ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
        ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
        ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
        ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
        ("screen", ctypes.c_void_p),
    ]


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
        ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
    ]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
        ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = Window
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                           ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
x11.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
x11.XInternAtom.restype = Atom
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
x11.XWarpPointer.argtypes = [ctypes.c_void_p, Window, Window, ctypes.c_int, ctypes.c_int,
                             ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XGetImage.restype = ctypes.POINTER(XImage)
x11.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]
x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XFree.argtypes = [ctypes.c_void_p]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

IS_VIEWABLE = 2
CLIENT_MESSAGE = 33
XK_RETURN = 0xFF0D
ALL_PLANES = 0xFFFFFFFF
Z_PIXMAP = 2


def write_png(path, width, height, filtered_rows):
    """An 8-bit RGB PNG from rows that already carry their filter byte."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                  + chunk(b"IDAT", zlib.compress(filtered_rows, 9)) + chunk(b"IEND", b""))


# Windows come and go while we look at them (GTK creates and destroys helper
# windows at will); a request about a vanished one must not end the script,
# as Xlib's default error handler would.
ErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_errors = ErrorHandler(lambda display, event: 0)
x11.XSetErrorHandler.argtypes = [ErrorHandler]
x11.XSetErrorHandler.restype = ctypes.c_void_p


class Display:
    def __init__(self):
        x11.XSetErrorHandler(_ignore_errors)
        self.handle = x11.XOpenDisplay(None)
        if not self.handle:
            sys.exit("cannot open the X display")
        self.root = x11.XDefaultRootWindow(self.handle)

    def titled_windows(self):
        """Viewable top-level windows named TITLE, oldest first."""
        root, parent = Window(), Window()
        children = ctypes.POINTER(Window)()
        count = ctypes.c_uint()
        x11.XQueryTree(self.handle, self.root, ctypes.byref(root), ctypes.byref(parent),
                       ctypes.byref(children), ctypes.byref(count))
        found = []
        for i in range(count.value):
            window = children[i]
            name = ctypes.c_char_p()
            if x11.XFetchName(self.handle, window, ctypes.byref(name)) and name.value is not None:
                title = name.value
                x11.XFree(name)
                attrs = self.attributes(window)
                if title == TITLE and attrs is not None and attrs.map_state == IS_VIEWABLE:
                    found.append(window)
        if children:
            x11.XFree(children)
        return found

    def attributes(self, window):
        """The window's attributes, or None when it no longer exists."""
        attrs = XWindowAttributes()
        if not x11.XGetWindowAttributes(self.handle, window, ctypes.byref(attrs)):
            return None
        return attrs

    def press_return_over(self, window):
        attrs = self.attributes(window)
        x11.XWarpPointer(self.handle, 0, self.root, 0, 0, 0, 0,
                         attrs.x + attrs.width // 2, attrs.y + attrs.height // 2)
        keycode = x11.XKeysymToKeycode(self.handle, XK_RETURN)
        xtst.XTestFakeKeyEvent(self.handle, keycode, 1, 0)
        xtst.XTestFakeKeyEvent(self.handle, keycode, 0, 0)
        x11.XFlush(self.handle)

    def rgb_rows(self, window):
        """What the X server shows of the window (24-bit TrueColor): its
        width, height and one bytes object of RGB triples per row."""
        attrs = self.attributes(window)
        image = x11.XGetImage(self.handle, window, 0, 0, attrs.width, attrs.height, ALL_PLANES, Z_PIXMAP)
        if not image:
            sys.exit("could not read the window's pixels")
        try:
            pixels = image.contents
            if pixels.bits_per_pixel != 32:
                sys.exit(f"expected a 32-bit visual, got {pixels.bits_per_pixel} bits per pixel")
            width, height = pixels.width, pixels.height
            rows = []
            for y in range(height):
                line = ctypes.string_at(ctypes.addressof(pixels.data.contents) + y * pixels.bytes_per_line,
                                        width * 4)
                row = bytearray()
                for x in range(width):
                    blue, green, red = line[4 * x], line[4 * x + 1], line[4 * x + 2]
                    row += bytes((red, green, blue))
                rows.append(bytes(row))
        finally:
            x11.XDestroyImage(image)
        return width, height, rows

    def save_png(self, window, path):
        """Writes what the X server shows of the window."""
        width, height, rows = self.rgb_rows(window)
        # Each row starts with PNG's filter type: none.
        write_png(path, width, height, b"".join(b"\x00" + row for row in rows))

    def close(self, window):
        """What a window manager sends when the user clicks the close box."""
        event = XEvent()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = x11.XInternAtom(self.handle, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(self.handle, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(self.handle, window, 0, 0, ctypes.byref(event))
        x11.XSync(self.handle, 0)


def wait_for(condition, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    sys.exit(f"timed out waiting for {what}")


