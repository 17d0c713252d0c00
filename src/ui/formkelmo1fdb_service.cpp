// The main window's service commands: device information, memory dumps, clearing the sale
// log, help, the goods list and the 1C exchange. (Placeholders until these commands are built.)
#include "formkelmo1fdb.h"

namespace kelmo {

struct TServiceExtras {};

void TServiceExtrasDeleter::operator()(TServiceExtras* extras) const
{
    delete extras;
}

void TfmKelmo1Fdb::BuildServiceExtras() {}

void TfmKelmo1Fdb::aDeviceInfoExecute(QAction*) {}

TMemDataset& TfmKelmo1Fdb::LoadDeviceInfo()
{
    return mdMain;
}

void TfmKelmo1Fdb::FillParamCaptions(std::map<std::string, std::string>&) {}

std::string TfmKelmo1Fdb::GetParamCaption(VioParamNode param)
{
    return param.name();
}

void TfmKelmo1Fdb::aDeviceSaveDumpExecute(QAction*) {}

void TfmKelmo1Fdb::aClearSaleLogExecute(QAction*) {}

void TfmKelmo1Fdb::ClearSaleLog() {}

void TfmKelmo1Fdb::aHtmlHelpExecute(QAction*) {}

void TfmKelmo1Fdb::aAboutExecute(QAction*) {}

void TfmKelmo1Fdb::aConfigExecute(QAction*) {}

void TfmKelmo1Fdb::aAutoScanExecute(QAction*) {}

void TfmKelmo1Fdb::aSaveItemsLstTemplateExecute(QAction*) {}

void TfmKelmo1Fdb::WriteGoodsTemplate(const std::string&, char) {}

void TfmKelmo1Fdb::aLoadItemsLstFromFileExecute(QAction*) {}

void TfmKelmo1Fdb::a1CLoadRefsExecute(QAction*) {}

void TfmKelmo1Fdb::a1CSaveSaleExecute(QAction*) {}

} // namespace kelmo
