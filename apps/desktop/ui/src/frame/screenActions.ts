// What the session screen shows of other screens, registered by their owners
// for the main window: the row menu's actions of the composer, the tools and
// the rules, and the connect screen's phone instructions.
import "../connect/mobileGuide";
import "../request/rowMenu";
import "../rules/rowMenu";
import "../tools/rowMenu";
