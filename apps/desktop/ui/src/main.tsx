import "@radix-ui/themes/styles.css";
import "./styles.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { App } from "./frame/App";
import { ConnectionGate } from "./frame/ConnectionGate";
import { I18nProvider } from "./frame/preferences/I18nProvider";
import { PreferencesProvider } from "./frame/preferences/PreferencesProvider";
import { Toasts } from "./frame/Toasts";
import { connect } from "./transport";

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
