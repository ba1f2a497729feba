/*
 * Asks the user questions in modal GTK dialogs and hands back what was chosen or typed.
 * kvauth_ui_start() builds five windows once; a question then fills one of them with its texts,
 * shows it through run(), clears it and hides it for the next use. Controls are positioned by
 * template coordinates in dialog units, which place() converts to pixels. The stop descriptor kept
 * in kvauth_ui closes an open dialog and also ends idle_wait(), which keeps GTK's events running
 * between clients. All of this belongs on the thread that initialised GTK.
 */
#include "auth/dialogs_gtk.h"

#include <cstring>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "common/wipe.h"

namespace {

// Dialog units of the templates to pixels, one factor for both axes.
constexpr int du = 2;

// Indexes kvauth_ui::d, so dlg_count must stay last: it sizes the array.
enum dialog_id { dlg_hidden_instr, dlg_shown_instr, dlg_hidden, dlg_shown, dlg_yes_no, dlg_count };
// Response ids passed to gtk_dialog_response(). They are positive because GTK's predefined
// responses, such as GTK_RESPONSE_DELETE_EVENT, are negative.
enum : int { id_ok = 1, id_cancel = 2, id_yes = 1006, id_no = 1007, id_cancel_yn = 1008 };

// Pointers into one window's widget tree; destroying the window destroys the rest. A control that
// the template lacks stays null, which get_string() uses to tell whether there is an instruction
// field.
struct dialog {
    GtkWidget* window = nullptr;
    GtkWidget* name = nullptr;         // 1001
    GtkWidget* instruction = nullptr;  // 1002
    GtkWidget* prompt = nullptr;       // 1003
    GtkWidget* entry = nullptr;        // 1004
    GtkWidget* message = nullptr;      // 1005
    GtkWidget* focus = nullptr;
    GtkWidget* fixed = nullptr;
    int height_du = 0;
};

}  // namespace

struct kvauth_ui {
    dialog d[dlg_count];
    int stop_fd = -1;
};

namespace {

// The zero minimum heights matter because a size request cannot make a widget smaller than its
// theme minimum, and an entry gets only 8 units, which is 16 pixels.
constexpr char css[] =
    ".kv-readonly, .kv-readonly text { background-color: @theme_bg_color; }\n"
    ".kv-dialog entry { min-height: 0; padding-top: 2px; padding-bottom: 2px; }\n"
    ".kv-dialog button { min-height: 0; padding-top: 2px; padding-bottom: 2px; }\n";

// Places w at the template's position (origin bottom left) and size.
void place(const dialog& d, GtkWidget* fixed, GtkWidget* w, int x, int y, int cx, int cy) {
    // The template counts y upwards from the bottom edge, GTK downwards from the top. An Ok button
    // at y 55, 14 units high, in a dialog of height 116 lands at (116 - 55 - 14) * 2 = 94 pixels
    // from the top.
    gtk_widget_set_size_request(w, cx * du, cy * du);
    gtk_layout_put(GTK_LAYOUT(fixed), w, x * du, (d.height_du - y - cy) * du);
}

// Ends gtk_dialog_run() with the button's id, which travels inside the pointer itself, so nothing
// needs to be freed.
void respond(GtkWidget* button, gpointer id) {
    gtk_dialog_response(GTK_DIALOG(gtk_widget_get_toplevel(button)), GPOINTER_TO_INT(id));
}

// These buttons are not added through the dialog's own button row, so GTK attaches no response to
// them; the clicked handler has to send it.
GtkWidget* button(const dialog& d, GtkWidget* fixed, const char* label, int id, int x, int y) {
    GtkWidget* b = gtk_button_new_with_label(label);
    g_signal_connect(b, "clicked", G_CALLBACK(respond), GINT_TO_POINTER(id));
    place(d, fixed, b, x, y, 40, 14);
    return b;
}

GtkWidget* label(const dialog& d, GtkWidget* fixed, float yalign, int x, int y, int cx, int cy) {
    GtkWidget* l = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
    gtk_label_set_xalign(GTK_LABEL(l), 0.0f);
    gtk_label_set_yalign(GTK_LABEL(l), yalign);
    gtk_label_set_max_width_chars(GTK_LABEL(l), 1);  // wrap at the given width
    place(d, fixed, l, x, y, cx, cy);
    return l;
}

// Read-only multi-line text with a vertical scroll bar, coloured as the dialog.
GtkWidget* readonly_text(const dialog& d, GtkWidget* fixed, int x, int y, int cx, int cy) {
    // The caller gets the view, not the scrolled window around it, because set_text() needs the
    // view's buffer.
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_widget_set_can_focus(view, FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(view), "kv-readonly");
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
    gtk_container_add(GTK_CONTAINER(scroll), view);
    place(d, fixed, scroll, x, y, cx, cy);
    return view;
}

// Connected handlers run before the entry's built-in one, so stopping the emission here prevents
// the copy.
void on_copy(GtkEntry* entry, gpointer) {
    // A hidden field never gives its text away.
    if (!gtk_entry_get_visibility(entry)) g_signal_stop_emission_by_name(entry, "copy-clipboard");
}

void on_cut(GtkEntry* entry, gpointer) {
    if (!gtk_entry_get_visibility(entry)) g_signal_stop_emission_by_name(entry, "cut-clipboard");
}

// Paste takes the clipboard's first line only.
void on_paste(GtkEntry* entry, gpointer) {
    // Replaces the built-in paste completely, so the selection, the insertion and the cursor
    // position are handled by hand below.
    g_signal_stop_emission_by_name(entry, "paste-clipboard");
    GtkClipboard* cb = gtk_widget_get_clipboard(GTK_WIDGET(entry), GDK_SELECTION_CLIPBOARD);
    gchar* text = gtk_clipboard_wait_for_text(cb);
    if (!text) return;
    // Length up to the first CR or LF: "ab\ncd" gives 2. A text that starts with a line break
    // gives 0, so only the selection is removed.
    size_t len = std::strcspn(text, "\r\n");
    GtkEditable* ed = GTK_EDITABLE(entry);
    gtk_editable_delete_selection(ed);
    gint pos = gtk_editable_get_position(ed);
    // Moves pos past the inserted text, which is where the cursor goes next.
    gtk_editable_insert_text(ed, text, gint(len), &pos);
    gtk_editable_set_position(ed, pos);
    // The clipboard text may be a password, so this copy is wiped while its length can still be
    // measured, before it is freed.
    kv::smemclr(text, std::strlen(text));
    g_free(text);
}

GtkWidget* entry_field(const dialog& d, GtkWidget* fixed, bool hidden, int x, int y) {
    GtkWidget* e = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(e), !hidden);
    // Enter in the field presses the window's default button, which build_text() sets to Ok.
    gtk_entry_set_activates_default(GTK_ENTRY(e), TRUE);
    gtk_entry_set_overwrite_mode(GTK_ENTRY(e), FALSE);
    g_object_set(e, "truncate-multiline", TRUE, nullptr);
    g_signal_connect(e, "copy-clipboard", G_CALLBACK(on_copy), nullptr);
    g_signal_connect(e, "cut-clipboard", G_CALLBACK(on_cut), nullptr);
    g_signal_connect(e, "paste-clipboard", G_CALLBACK(on_paste), nullptr);
    place(d, fixed, e, x, y, 139, 8);
    return e;
}

GtkWidget* new_frame(dialog& d, int width_du, int height_du) {
    // Must be set before any control is placed, since place() measures y from it.
    d.height_du = height_du;
    d.window = gtk_dialog_new();
    GtkWindow* w = GTK_WINDOW(d.window);
    gtk_window_set_title(w, "");
    gtk_window_set_modal(w, TRUE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_position(w, GTK_WIN_POS_CENTER_ALWAYS);
    gtk_window_set_resizable(w, FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(d.window), "kv-dialog");
    // A layout, not a GtkFixed: its size is the template's, whatever its children ask.
    GtkWidget* fixed = gtk_layout_new(nullptr, nullptr);
    gtk_widget_set_size_request(fixed, width_du * du, height_du * du);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(d.window));
    gtk_container_set_border_width(GTK_CONTAINER(area), 0);
    gtk_box_pack_start(GTK_BOX(area), fixed, TRUE, TRUE, 0);
    d.fixed = fixed;
    return fixed;
}

void make_default(GtkWidget* window, GtkWidget* b) {
    // GTK accepts a widget as the window's default only if it can be one, so this comes first.
    gtk_widget_set_can_default(b, TRUE);
    gtk_window_set_default(GTK_WINDOW(window), b);
}

// Where the text dialogs put their controls, in dialog units.
struct text_layout {
    int height, name_y, name_cy, prompt_y, entry_y, button_y;
    bool instruction;
};
// Prompt, entry and buttons sit 50 units higher here than in without_instruction (70, 57, 55
// against 20, 7, 5), which frees the lower part for the instruction frame.
constexpr text_layout with_instruction{116, 90, 20, 70, 57, 55, true};  // dialogs 100 and 101
constexpr text_layout without_instruction{58, 40, 16, 20, 7, 5, false};  // dialogs 102 and 103

void build_text(dialog& d, bool hidden, const text_layout& l) {
    GtkWidget* fixed = new_frame(d, 250, l.height);
    d.name = label(d, fixed, 0.5f, 5, l.name_y, 235, l.name_cy);
    d.prompt = label(d, fixed, 1.0f, 5, l.prompt_y, 235, 20);
    d.entry = entry_field(d, fixed, hidden, 7, l.entry_y);
    make_default(d.window, button(d, fixed, "Ok", id_ok, 160, l.button_y));
    button(d, fixed, "Cancel", id_cancel, 205, l.button_y);
    if (l.instruction) {
        GtkWidget* group = gtk_frame_new("Instructions");
        place(d, fixed, group, 5, 4, 240, 41);
        // A sibling of the frame, not its child, laid within its area: y 8 to 35 inside 4 to 45.
        d.instruction = readonly_text(d, fixed, 9, 8, 232, 27);
    }
    d.focus = d.entry;
}

// Dialog 104.
void build_yes_no(dialog& d) {
    GtkWidget* fixed = new_frame(d, 250, 116);
    make_default(d.window, button(d, fixed, "Yes", id_yes, 9, 4));
    button(d, fixed, "No", id_no, 59, 4);
    // The keyboard focus starts on Cancel, although Yes is the window's default button.
    d.focus = button(d, fixed, "Cancel", id_cancel_yn, 109, 4);
    d.message = readonly_text(d, fixed, 9, 24, 232, 86);
}

// Makes gtk_dialog_run() return as if the window had been closed, so the question ends without an
// answer.
gboolean close_on_stop(gint, GIOCondition, gpointer window) {
    gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_DELETE_EVENT);
    return G_SOURCE_REMOVE;
}

// Texts come from the server: GTK takes only valid UTF-8.
struct valid_text {
    gchar* s;
    explicit valid_text(const char* text) : s(g_utf8_make_valid(text, -1)) {}
    ~valid_text() { g_free(s); }
    valid_text(const valid_text&) = delete;
    valid_text& operator=(const valid_text&) = delete;
};

void set_text(GtkWidget* view, const char* text) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), valid_text(text).s, -1);
}

void set_label(GtkWidget* label, const char* text) {
    gtk_label_set_text(GTK_LABEL(label), valid_text(text).s);
}

int run(kvauth_ui* ui, dialog& d, const char* title) {
    gtk_window_set_title(GTK_WINDOW(d.window), valid_text(title).s);
    gtk_widget_show_all(d.window);
    // The buttons live in the template layout; the stock button row stays empty.
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(d.window))));
    for (GList* c = children; c; c = c->next)
        if (c->data != d.fixed) gtk_widget_hide(GTK_WIDGET(c->data));
    g_list_free(children);
    gtk_window_present(GTK_WINDOW(d.window));
    gtk_widget_grab_focus(d.focus);
    // A descriptor that is already readable closes the dialog as soon as its loop runs, so a stop
    // request that arrived earlier is not lost.
    guint watch = g_unix_fd_add(ui->stop_fd, G_IO_IN, close_on_stop, d.window);
    int id = gtk_dialog_run(GTK_DIALOG(d.window));
    if (id != GTK_RESPONSE_DELETE_EVENT) g_source_remove(watch);  // else it removed itself
    return id;
}

void hide(dialog& d) {
    // Handles the pending events so that the window can vanish from the screen before the helper
    // goes on to other work.
    gtk_widget_hide(d.window);
    while (gtk_events_pending()) gtk_main_iteration();
}

bool ask_yes_no(void* ctx, const char* title, const char* message, char* answer) {
    auto* ui = static_cast<kvauth_ui*>(ctx);
    *answer = 0;
    // Without a ui nothing can be shown. False means just that; a dialog closed without a choice
    // returns true with answer 0.
    if (!ui) return false;
    dialog& d = ui->d[dlg_yes_no];
    set_text(d.message, message);
    int id = run(ui, d, title);
    *answer = id == id_yes ? 'Y' : id == id_no ? 'N' : id == id_cancel_yn ? 'C' : 0;
    set_text(d.message, "");
    hide(d);
    return true;
}

// The longest prefix of at most max bytes that ends on a character boundary.
size_t utf8_prefix(const char* s, size_t max) {
    size_t n = std::strlen(s);
    if (n <= max) return n;
    while (max > 0 && (static_cast<unsigned char>(s[max]) & 0xc0) == 0x80) max--;
    return max;
}

bool get_string(void* ctx, const char* title, const char* name, const char* instruction,
                const char* prompt, int echo, char* answer, int max_answer, int* length) {
    auto* ui = static_cast<kvauth_ui*>(ctx);
    *length = 0;
    if (!ui) return false;
    // Hides the layout constant of the same name within this function.
    bool with_instruction = instruction && *instruction;
    dialog& d = ui->d[with_instruction ? (echo ? dlg_shown_instr : dlg_hidden_instr)
                                       : (echo ? dlg_shown : dlg_hidden)];
    set_label(d.name, name);
    set_label(d.prompt, prompt);
    if (d.instruction) set_text(d.instruction, instruction);
    // This limit counts characters, while the answer buffer counts bytes; utf8_prefix() below
    // enforces the byte limit and leaves one byte for the terminating zero.
    gtk_entry_set_max_length(GTK_ENTRY(d.entry), max_answer);
    // The reported length includes the terminating zero: "abc" gives 4 and an empty field
    // confirmed with Ok gives 1, while any other ending leaves 0.
    if (run(ui, d, title) == id_ok) {
        size_t n = utf8_prefix(gtk_entry_get_text(GTK_ENTRY(d.entry)), size_t(max_answer) - 1);
        std::memcpy(answer, gtk_entry_get_text(GTK_ENTRY(d.entry)), n);
        answer[n] = 0;
        *length = int(n) + 1;
    }
    // Nothing typed stays in the reused dialog.
    gtk_entry_set_text(GTK_ENTRY(d.entry), "");
    if (d.instruction) set_text(d.instruction, "");
    hide(d);
    return true;
}

gboolean mark_ready(gint, GIOCondition, gpointer ready) {
    *static_cast<bool*>(ready) = true;
    // The source stays installed even after it fires, so idle_wait() can remove both by id,
    // whichever became ready.
    return G_SOURCE_CONTINUE;
}

// Between clients the clipboard may still hold a text copied in a dialog:
// serve its requests while waiting.
void idle_wait(void*, int listen_fd, int stop_fd) {
    bool ready = false;
    guint a = g_unix_fd_add(listen_fd, G_IO_IN, mark_ready, &ready);
    guint b = g_unix_fd_add(stop_fd, G_IO_IN, mark_ready, &ready);
    while (!ready) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(a);
    g_source_remove(b);
}

}  // namespace

kvauth_ui* kvauth_ui_start(int* argc, char*** argv, int stop_fd) {
    if (!gtk_init_check(argc, argv)) return nullptr;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen holds its own reference to the provider, so ours can go.
    g_object_unref(provider);
    auto* ui = new kvauth_ui;
    ui->stop_fd = stop_fd;
    build_text(ui->d[dlg_hidden_instr], true, with_instruction);
    build_text(ui->d[dlg_shown_instr], false, with_instruction);
    build_text(ui->d[dlg_hidden], true, without_instruction);
    build_text(ui->d[dlg_shown], false, without_instruction);
    build_yes_no(ui->d[dlg_yes_no]);
    return ui;
}

void kvauth_ui_stop(kvauth_ui* ui) {
    if (!ui) return;
    // The windows go first and their remaining events are handled before ui, which holds the
    // pointers, is deleted.
    for (int i = dlg_count - 1; i >= 0; i--)
        if (ui->d[i].window) gtk_widget_destroy(ui->d[i].window);
    while (gtk_events_pending()) gtk_main_iteration();
    delete ui;
}

kvauth_dialogs kvauth_ui_dialogs(kvauth_ui* ui) { return {ui, ask_yes_no, get_string}; }

kvauth_idle kvauth_ui_idle(kvauth_ui* ui) {
    // An empty table has no wait function, which makes the server block in poll() instead.
    if (!ui) return {};
    return {ui, idle_wait};
}
