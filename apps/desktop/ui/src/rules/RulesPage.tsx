import { useState } from "react";

import type { RulesSection } from "../platform/dialogStore";
import { RulesContent } from "./RulesDialog";

// The rules dialog's content as a page of its own, opening on the bypass list.
export function RulesPage() {
  const [section, setSection] = useState<RulesSection>("bypass-rules");
  return (
    <div style={{ height: "100vh", display: "flex", flexDirection: "column" }}>
      <RulesContent section={section} onSection={setSection} />
    </div>
  );
}
