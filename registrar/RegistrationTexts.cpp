#include "RegistrationTexts.h"

namespace {

struct TextForms {
  const wchar_t* chinese;
  const wchar_t* english;
};

constexpr size_t kTextCount = static_cast<size_t>(RegistrationTextId::Count);

// In the order of RegistrationTextId. The punctuation is ASCII in both forms.
const TextForms kTexts[kTextCount] = {
    {L"初始化组件: %s", L"Initialize component: %s"}, {L"请稍等...", L"Please wait..."},
    {L"文件不存在: %s", L"File Not Exists: %s"},      {L"初始化成功!", L"Initialize successfully!"},
    {L"初始化失败!", L"Initialize failed!"},          {L"正在执行中....", L"In progress..."},
    {L"拒绝运行: %s", L"Refused to run: %s"},
};

constexpr UINT kSimplifiedChineseOemCodePage = 936;

}  // namespace

LPCWSTR RegistrationText(RegistrationTextId id, BOOL bChinese) {
  const size_t index = static_cast<size_t>(id);  // an id below 0 comes out far too large
  if (index >= kTextCount) return L"";
  return bChinese ? kTexts[index].chinese : kTexts[index].english;
}

BOOL IsChineseCodePage(UINT nOemCodePage) { return nOemCodePage == kSimplifiedChineseOemCodePage ? TRUE : FALSE; }

std::wstring ComposeText(RegistrationTextId id, BOOL bChinese, const std::wstring& arg) {
  std::wstring text = RegistrationText(id, bChinese);
  size_t at = text.find(L"%s");
  if (at != std::wstring::npos) text.replace(at, 2, arg);
  return text;
}
