// The printers of a command: what each prints on, which one is the default
// when, and their release at the end of the run.
#ifndef COMMANDS_SUPPORT_COMMAND_PRINTERS_H
#define COMMANDS_SUPPORT_COMMAND_PRINTERS_H

class Printer;

namespace vd {

// Which printers a command has besides standard output.
enum CommandPrinterSet {
  kWithQuiet = 0x1,   // a printer on "/dev/null"
  kWithStderr = 0x2,  // a printer on standard error
};

// The printers one command builds at start. Each is bound to the catalogue
// "vandl.cat" under the program name and holds one reference of the
// command's. Single-threaded commands.
class CommandPrinters {
 public:
  // Builds the standard-output printer (a VdPrinter, mask D_ALWAYS) and
  // those `set` asks for: the quiet one (mask D_ALWAYS) and the standard
  // error one (a VdPrinter, mask D_SEVERE). The standard-output printer
  // becomes the default. `program` must outlive the printers.
  CommandPrinters(const char* program, int set);
  CommandPrinters(const CommandPrinters&) = delete;
  CommandPrinters& operator=(const CommandPrinters&) = delete;
  // Releases what release() has not.
  ~CommandPrinters();

  Printer* out() const { return out_; }
  Printer* quiet() const { return quiet_; }  // null when not asked for
  Printer* err() const { return err_; }      // null when not asked for

  // Makes `p` the default printer (null: none, which silences dprintfx).
  static void use(Printer* p);

  // No default printer; the command's reference on each printer is given
  // back. Called once before a normal exit.
  void release();

 private:
  Printer* out_ = nullptr;
  Printer* quiet_ = nullptr;
  Printer* err_ = nullptr;
};

}  // namespace vd

#endif
