import "@radix-ui/themes/styles.css";
import "./styles.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { App } from "./frame/App";
import { ConnectionGate } from "./frame/ConnectionGate";
import { I18nProvider } from "./models/preferences/I18nProvider";
import { PreferencesProvider } from "./models/preferences/PreferencesProvider";
import { Toasts } from "./ui/Toasts";
import { connect } from "./platform/transport";

connect();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <PreferencesProvider>
        <I18nProvider>
          <Toasts />
          <ConnectionGate>
            <App />
          </ConnectionGate>
        </I18nProvider>
      </PreferencesProvider>
    </StrictMode>,
  );
}
