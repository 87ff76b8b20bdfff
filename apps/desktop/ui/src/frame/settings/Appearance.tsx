import { CheckIcon } from "@radix-ui/react-icons";
import { Button, Flex, Select, Text, Tooltip } from "@radix-ui/themes";

import { useI18n } from "../../models/preferences/I18nProvider";
import { usePreferences } from "../../models/preferences/PreferencesProvider";
import type { FontSize, Radius, Theme } from "../../models/preferences/preferences";
import {
  ACCENT_COLORS,
  FONT_OPTIONS,
  LANGUAGE_OPTIONS,
  RADIUS_OPTIONS,
  languageFlag,
} from "../../models/preferences/preferences";
import { isLanguage } from "../../models/preferences/translations";
import { Section } from "./Section";

const THEMES: readonly Theme[] = ["light", "dark", "system"];
const FONT_SAMPLE_SIZES: Record<FontSize, string> = {
  small: "12px",
  medium: "14px",
  large: "16px",
  "extra-large": "18px",
};

function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// A window in miniature: a title bar, a sidebar and two lines of text.
function ThemePreview({ theme }: { theme: Theme }) {
  if (theme === "system") {
    return (
      <div className="theme-preview system" aria-hidden="true">
        <div className="theme-preview-half light">
          <PreviewWindow />
        </div>
        <div className="theme-preview-half dark">
          <PreviewWindow />
        </div>
      </div>
    );
  }
  return (
    <div className={`theme-preview ${theme}`} aria-hidden="true">
      <PreviewWindow />
    </div>
  );
}

function PreviewWindow() {
  return (
    <div className="preview-window">
      <div className="preview-bar" />
      <div className="preview-content">
        <div className="preview-side" />
        <div className="preview-lines">
          <div className="preview-line accent" />
          <div className="preview-line" />
          <div className="preview-line short" />
        </div>
      </div>
    </div>
  );
}

export function Appearance() {
  const { appearance, isLoading, updateAppearance, setTheme } = usePreferences();
  const { t, language, setLanguage } = useI18n();

  if (isLoading) {
    return (
      <div className="settings-tab">
        <Text size="2" color="gray">
          {t("appearance.loading")}
        </Text>
      </div>
    );
  }

  const chooseAccent = (accentColor: string) => {
    if (accentColor !== appearance.accentColor) void updateAppearance({ accentColor });
  };
  const chooseTheme = (theme: Theme) => {
    if (theme !== appearance.theme) void setTheme(theme);
  };
  const chooseFontSize = (fontSize: FontSize) => {
    if (fontSize !== appearance.fontSize) void updateAppearance({ fontSize });
  };
  const chooseRadius = (radius: Radius) => {
    if (radius !== appearance.radius) void updateAppearance({ radius });
  };

  return (
    <div className="settings-tab" data-testid="settings-appearance">
      <Section title={t("appearance.themeColor.title")} description={t("appearance.themeColor.description")}>
        <div className="accent-swatches" role="radiogroup" aria-label={t("appearance.themeColor.title")}>
          {ACCENT_COLORS.map((color) => {
            const selected = color === appearance.accentColor;
            return (
              <Tooltip key={color} content={capitalised(color)}>
                <button
                  type="button"
                  role="radio"
                  aria-checked={selected}
                  aria-label={capitalised(color)}
                  className={`accent-swatch${selected ? " selected" : ""}`}
                  style={{ backgroundColor: `var(--${color}-9)` }}
                  onClick={() => chooseAccent(color)}
                />
              </Tooltip>
            );
          })}
        </div>
      </Section>

      <Section title={t("appearance.interfaceTheme.title")}>
        <div className="theme-cards" role="radiogroup" aria-label={t("appearance.interfaceTheme.title")}>
          {THEMES.map((theme) => {
            const selected = theme === appearance.theme;
            const name = t(`appearance.interfaceTheme.${theme}`);
            return (
              <button
                key={theme}
                type="button"
                role="radio"
                aria-checked={selected}
                aria-label={name}
                className={`theme-card${selected ? " selected" : ""}`}
                onClick={() => chooseTheme(theme)}
              >
                <ThemePreview theme={theme} />
                <Flex align="center" justify="center" gap="1" className="theme-card-label">
                  {selected && <CheckIcon />}
                  <Text size="2">{name}</Text>
                </Flex>
              </button>
            );
          })}
        </div>
      </Section>

      <Section
        title={t("appearance.fontSize.title")}
        description={t("appearance.fontSize.description")}
        control={
          <Flex gap="2" role="radiogroup" aria-label={t("appearance.fontSize.title")}>
            {FONT_OPTIONS.map((size) => (
              <Button
                key={size}
                role="radio"
                aria-checked={size === appearance.fontSize}
                aria-label={size}
                variant={size === appearance.fontSize ? "solid" : "soft"}
                color={size === appearance.fontSize ? undefined : "gray"}
                onClick={() => chooseFontSize(size)}
                style={{ fontSize: FONT_SAMPLE_SIZES[size], width: 44 }}
              >
                Aa
              </Button>
            ))}
          </Flex>
        }
      />

      <Section
        title={t("appearance.radius.title")}
        description={t("appearance.radius.description")}
        control={
          <Flex gap="2" role="radiogroup" aria-label={t("appearance.radius.title")}>
            {RADIUS_OPTIONS.map((radius) => (
              <Button
                key={radius}
                size="1"
                role="radio"
                aria-checked={radius === appearance.radius}
                radius={radius}
                variant={radius === appearance.radius ? "solid" : "soft"}
                color={radius === appearance.radius ? undefined : "gray"}
                onClick={() => chooseRadius(radius)}
              >
                {radius}
              </Button>
            ))}
          </Flex>
        }
      />

      <Section
        title={t("appearance.language.title")}
        description={t("appearance.language.description")}
        control={
          <Flex align="center" gap="2">
            <Text size="3" aria-hidden="true">
              {languageFlag(language)}
            </Text>
            <Select.Root
              value={language}
              onValueChange={(value) => {
                if (isLanguage(value)) void setLanguage(value);
              }}
            >
              <Select.Trigger aria-label={t("appearance.language.title")} />
              <Select.Content position="popper">
                {LANGUAGE_OPTIONS.map((option) => (
                  <Select.Item key={option.value} value={option.value}>
                    {t(option.labelKey)}
                  </Select.Item>
                ))}
              </Select.Content>
            </Select.Root>
          </Flex>
        }
      />
    </div>
  );
}
